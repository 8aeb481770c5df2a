import datetime
import os
import sys
import tempfile
from pathlib import Path

import pytest
from hypothesis import HealthCheck, settings
from hypothesis.configuration import set_hypothesis_home_dir

import strikeline

# Property tests: a fixed sequence of a modest number of examples by default,
# so that every run of the suite tries the same calls; a larger run with
# fresh random examples when STRIKELINE_HYPOTHESIS_EXAMPLES gives a count.
# No example database is kept, and Hypothesis's own caches go to the build
# directory (or the temporary directory), so nothing is written into the
# checkout.
# Under the sanitizer (STRIKELINE_SANITIZE=1) every call is many times
# slower, so examples have no deadline there.
_examples = int(os.environ.get("STRIKELINE_HYPOTHESIS_EXAMPLES", "0") or 0)
_sanitized = os.environ.get("STRIKELINE_SANITIZE") == "1"
settings.register_profile(
    "strikeline",
    max_examples=_examples or 200,
    derandomize=not _examples,
    database=None,
    deadline=None if _sanitized else datetime.timedelta(seconds=2),
    print_blob=True,
    # A loaded machine must not fail the run for being slow.
    suppress_health_check=[HealthCheck.too_slow],
)
settings.load_profile("strikeline")
if "HYPOTHESIS_STORAGE_DIRECTORY" not in os.environ:
    _build = os.environ.get("STRIKELINE_BUILD_DIR")
    set_hypothesis_home_dir(Path(_build).parent / "hypothesis" if _build
                            else Path(tempfile.gettempdir()) / "strikeline-hypothesis")


@pytest.fixture(scope="session")
def sl():
    return strikeline


def pytest_report_header(config):
    import numpy
    return (f"strikeline {strikeline.__version__} from {strikeline.__file__}; "
            f"NumPy {numpy.__version__}; Python {sys.version.split()[0]}")

import sys

import pytest

import strikeline


@pytest.fixture(scope="session")
def sl():
    return strikeline


def pytest_report_header(config):
    import numpy
    return (f"strikeline {strikeline.__version__} from {strikeline.__file__}; "
            f"NumPy {numpy.__version__}; Python {sys.version.split()[0]}")

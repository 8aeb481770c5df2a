"""Sphinx's settings for strikeline's documentation (`make docs`).

The reference and the pictures are generated while the pages are read, by
the extensions in _ext/, from the installed package, its stubs and
strikeline/python/quantities.toml; every Python example runs and its output
is compared with the page. Build it with `make docs`, which runs Sphinx with
the installed wheel and warnings as errors.
"""

import pathlib
import sys

sys.path.insert(0, str(pathlib.Path(__file__).parent / "_ext"))

import strikeline  # noqa: E402  (the installed wheel: Sphinx runs with -P)

project = "strikeline"
copyright = "the strikeline developers"
release = version = strikeline.__version__

extensions = [
    "myst_parser",        # the guides are Markdown
    "sphinx_copybutton",  # a copy button on each code block
    "mathml",             # formulas as MathML: no script, no network
    "reference",          # the reference pages, from the stubs, quantities.toml and functions.toml
    "solvers",            # the two implied-volatility solvers side by side, measured by the build
    "gallery",            # the pictures, drawn by the package with matplotlib
    "examples",           # every Python example runs; its output is checked
]
source_suffix = {".rst": "restructuredtext", ".md": "markdown"}
exclude_patterns = ["_ext"]
myst_enable_extensions = ["dollarmath"]
myst_heading_anchors = 3
# `name` in reStructuredText is code, as in the stubs' text.
default_role = "literal"
# "c" stays "c" (quotes in the text are mostly Python's); -- becomes a dash.
smartquotes_action = "De"
# Every function is documented once, on its model's page, under strikeline.
add_module_names = False
python_display_short_literal_types = True

html_math_renderer = "mathml"

# A copy button copies the code alone: the prompts of a session (>>> and
# ...) are left out, and so are its output lines, which have no prompt; a
# block without prompts is copied whole. Blocks of output (text) get none.
copybutton_prompt_text = r">>> |\.\.\. "
copybutton_prompt_is_regexp = True
copybutton_only_copy_prompt_lines = True
copybutton_selector = "div:not(.highlight-text) > div.highlight > pre"

html_theme = "furo"
html_title = f"strikeline {release}"
html_static_path = ["_static"]
html_css_files = ["strikeline.css"]
html_show_sourcelink = False
html_theme_options = {"navigation_with_keys": True}

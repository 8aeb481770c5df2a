"""Math as MathML, converted from LaTeX while the site is written
(latex2mathml), for `html_math_renderer = "mathml"`.

Browsers lay out MathML themselves: the pages load no script for their
formulas and show them without a network. A formula that latex2mathml
cannot convert is a warning, which the build turns into an error.
"""

from docutils import nodes
from latex2mathml.converter import convert
from sphinx.util import logging

logger = logging.getLogger(__name__)


def mathml(translator, node, display):
    try:
        return convert(node.astext(), display="block" if display else "inline")
    except Exception as error:  # latex2mathml raises its own kinds, and plain ones
        logger.warning(f"cannot convert the formula {node.astext()!r} to MathML: {error}",
                       location=node)
        return translator.encode(node.astext())


def visit_math(translator, node):
    translator.body.append(translator.starttag(node, "span", "", CLASS="math"))
    translator.body.append(mathml(translator, node, display=False) + "</span>")
    raise nodes.SkipNode


def visit_math_block(translator, node):
    translator.body.append(translator.starttag(node, "div", CLASS="math"))
    translator.body.append(mathml(translator, node, display=True) + "</div>\n")
    raise nodes.SkipNode


def setup(app):
    app.add_html_math_renderer("mathml", (visit_math, None), (visit_math_block, None))
    return {"parallel_read_safe": True, "parallel_write_safe": True}

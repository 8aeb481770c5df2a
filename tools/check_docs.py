"""Looks at the built documentation in a real browser: headless Chromium,
driven through chromium-driver by selenium (`make docs-check`).

    check_docs.py SITE SHOTS [--search WORDS] [--copy PAGE] [--linked PAGE]
                  PAGE[:IMAGES]...

The site is served over HTTP, as it is meant to be read, by Python's
http.server bound to the loopback address (127.0.0.1) on a free port, for
the run alone. Each PAGE (a path under SITE, e.g. gallery.html:17) is opened
and read from its DOM once it has loaded: it must show text, every <img>
must have loaded with a picture in it (a non-zero naturalWidth: a broken
link leaves an image element that a screenshot alone would not give away),
and every formula (<math>) must be laid out with a size; with :IMAGES, the
page must hold at least that many images. One full-page screenshot per page
goes to SHOTS.

--search WORDS  searches the site for WORDS: there must be hits, and each
                hit on a page (not on an object of the index) must show an
                excerpt of the page, which the search fetches.
--copy PAGE     clicks the first copy button of PAGE's first Python session
                (>>> prompts): the text copied must be its code alone,
                without the prompts and the output; blocks of output get no
                button.
--linked PAGE   every image of PAGE must be a link to its own picture, so
                that a click shows it at full size.
--entry-pages   every entry point (the module's functions, strikeline.chain's
                and strikeline.polars', as the stubs list them) must have its
                own page, titled by its qualified name alone, with an example
                and a See also; and a search for each one's name (bs_delta,
                chain.greeks) must list first a hit that leads to that page.
--gallery-code PAGE
                every picture of PAGE has the code that drew it beside it,
                folded: a click on its summary unfolds a code block that
                draws with strikeline.chain and matplotlib.
--roots PAGE    PAGE must hold square roots (the vega formula's), so that the
                check of roots below has something to judge.
--dated PAGE    every entry of PAGE's lists (the changelog) starts with the
                ISO date (YYYY-MM-DD) it landed, a real day and not a later
                one than today.

Every page looked at must also lay out each square root (<msqrt>) as a root:
the sign before its radicand, hanging below the radicand's baseline by no
more than a math font's root does (ROOT_DEPTH). A text font in place of a
math font hangs the sign lower, and the radicand looks raised, like an
exponent.

Before the site, the checker proves itself on pages of its own: one whose
one image exists, which must pass, and the same page with the image's link
broken, which must fail; and the site's search opened from the file system
(file://), where the search cannot fetch its excerpts, which must fail; and
roots laid out in text fonts (DejaVu Serif, Liberation Serif), which must
fail, beside the same roots in the site's own stylesheet, which must pass. A
checker that passed a broken page would be of no use, so that is a failure
of the run.

Exit status 0 when every page passes, 1 otherwise.
"""

import argparse
import base64
import contextlib
import datetime
import functools
import http.server
import os
import pathlib
import re
import sys
import threading
import time
import urllib.parse

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By

# The tallest screenshot taken; a longer page is cut there.
MAX_HEIGHT = 16000
WIDTH = 1280
LOAD_TIMEOUT = 20.0
# How long a finished search may take to show the excerpts of its hits.
EXCERPT_WAIT = 5.0
# A 2 x 1 PNG: the checker's own page has an image that surely loads.
PIXELS = base64.b64decode(
    "iVBORw0KGgoAAAANSUhEUgAAAAIAAAABCAIAAAB7QOjdAAAADUlEQVR4nGP4zwAE/wEHAAH/4iOeWQAAAABJRU5ErkJggg==")

# What the page shows: its visible text and the state of each image.
READ_PAGE = """
return {
  ready: document.readyState,
  text: document.body ? document.body.innerText.trim() : "",
  height: Math.max(document.body.scrollHeight, document.documentElement.scrollHeight),
  images: Array.from(document.images).map(i => ({
    src: i.getAttribute("src"), complete: i.complete, width: i.naturalWidth,
    link: i.closest("a") ? i.closest("a").href : null, url: i.src})),
  formulas: Array.from(document.querySelectorAll("math")).map(m => {
    const box = m.getBoundingClientRect();
    return box.width > 0 && box.height > 0;
  }),
};
"""

# The search page's state: whether it has finished, and each hit with its
# kind (a page, a title, an object of the index) and its excerpt.
READ_SEARCH = """
const status = document.querySelector("#search-results .search-summary, #search-results p");
return {
  finished: !!status && /finished|did not match/i.test(status.innerText),
  hits: Array.from(document.querySelectorAll("#search-results ul.search > li")).map(li => ({
    title: li.querySelector("a") ? li.querySelector("a").innerText : "",
    object: li.querySelector(":scope > span") !== null,
    excerpt: li.querySelector("p.context") ? li.querySelector("p.context").innerText : ""})),
};
"""

# Whatever a copy puts on the clipboard, kept where the check can read it:
# the copy button selects its text in a field of its own and copies that.
CATCH_COPY = """
window.__copied = null;
document.addEventListener("copy", event => {
  const field = document.activeElement;
  window.__copied = field && "value" in field
    ? field.value.substring(field.selectionStart, field.selectionEnd)
    : String(document.getSelection());
}, true);
"""
# The first Python session's text, and whether any block of output has a
# copy button.
READ_BLOCKS = """
const session = document.querySelector("div.highlight-pycon pre");
return {
  session: session ? session.innerText : null,
  button: session ? session.parentElement.querySelector("button.copybtn") !== null : false,
  output_buttons: document.querySelectorAll("div.highlight-text button.copybtn").length,
};
"""


# How far a root's sign may hang below its radicand's baseline, in ems of the
# root's font: a math font's root hangs about 0.05 em (DejaVu Math TeX Gyre's,
# in Chromium); a text font's 0.14 em (Liberation Serif, in a fraction) to
# 0.23 em (DejaVu Serif).
ROOT_DEPTH = 0.1

# Each square root of the page: the formula it is in, how wide its sign is
# and how far the sign hangs below the radicand, in ems of its font.
READ_ROOTS = """
return Array.from(document.querySelectorAll("msqrt")).map(root => {
  const box = root.getBoundingClientRect();
  const parts = Array.from(root.children).map(child => child.getBoundingClientRect());
  const size = parseFloat(getComputedStyle(root).fontSize);
  const left = Math.min(...parts.map(part => part.left));
  const bottom = Math.max(...parts.map(part => part.bottom));
  return {formula: root.closest("math").textContent, laid: box.width > 0 && parts.length > 0,
          sign: (left - box.left) / size, depth: (box.bottom - bottom) / size};
});
"""

# Each picture of the gallery with the folded code beside it in its section.
READ_GALLERY_CODE = """
return Array.from(document.querySelectorAll("article img")).map(image => {
  const section = image.closest("section");
  const folds = section ? Array.from(section.querySelectorAll("details.gallery-code")) : [];
  const code = folds.length === 1 ? folds[0].querySelector("pre") : null;
  return {src: image.getAttribute("src"), folds: folds.length,
          open: folds.length === 1 && folds[0].open,
          code: code ? code.innerText : "", height: code ? code.getBoundingClientRect().height : 0};
});
"""

# The text of each entry of the page's lists (not of lists within entries).
READ_ENTRIES = """
return Array.from(document.querySelectorAll("article li"))
  .filter(item => !item.parentElement.closest("li")).map(item => item.innerText.trim());
"""
ISO_DATE = re.compile(r"(\d{4}-\d{2}-\d{2})\b")


def browser():
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for argument in ("--headless=new", f"--window-size={WIDTH},1000", "--disable-gpu",
                     "--disable-dev-shm-usage", "--hide-scrollbars"):
        options.add_argument(argument)
    if os.geteuid() == 0:
        # Chromium's sandbox refuses to run as root.
        options.add_argument("--no-sandbox")
    return webdriver.Chrome(options=options, service=Service("/usr/bin/chromedriver"))


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, format, *args):  # one line per request would drown the report
        pass


@contextlib.contextmanager
def serve(folder):
    """`folder` served over HTTP on 127.0.0.1 at a free port, for the block:
    yields the address of its root."""
    handler = functools.partial(QuietHandler, directory=str(folder))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_address[1]}/"
    finally:
        server.shutdown()
        server.server_close()
        thread.join()


def wait_for(driver, script, done, timeout=LOAD_TIMEOUT):
    """The result of `script` once `done(result)` holds, or at the timeout."""
    deadline = time.monotonic() + timeout
    while True:
        result = driver.execute_script(script)
        if done(result) or time.monotonic() > deadline:
            return result
        time.sleep(0.2)


def look(driver, url, shot, images_wanted=0, linked=False):
    """The problems of the page at `url` (empty when it passes) and what the
    page showed, after a screenshot of it to `shot`."""
    driver.set_window_size(WIDTH, 1000)
    driver.get(url)
    # Every image is in view once the window is as tall as the page, so
    # that none waits to be scrolled to; then wait for all to settle.
    page = driver.execute_script(READ_PAGE)
    driver.set_window_size(WIDTH, min(page["height"] + 100, MAX_HEIGHT))
    page = wait_for(driver, READ_PAGE, lambda page: page["ready"] == "complete"
                    and all(i["complete"] for i in page["images"]))
    driver.save_screenshot(str(shot))
    problems = []
    if page["ready"] != "complete":
        problems.append(f"still loading after {LOAD_TIMEOUT:g} s")
    if len(page["text"]) < 20:
        problems.append(f"no text shown ({len(page['text'])} characters)")
    for image in page["images"]:
        if not image["complete"] or image["width"] == 0:
            problems.append(f"image not loaded: {image['src']}")
        if linked and image["link"] != image["url"]:
            problems.append(f"image not a link to its picture: {image['src']} "
                            f"(links to {image['link']})")
    if len(page["images"]) < images_wanted:
        problems.append(f"{len(page['images'])} images, at least {images_wanted} expected")
    unlaid = page["formulas"].count(False)
    if unlaid:
        problems.append(f"{unlaid} of {len(page['formulas'])} formulas not laid out")
    return problems, page


def search(driver, url, words):
    """The problems of a search for `words` on the search page at `url`, and
    its hits."""
    driver.get(f"{url}?{urllib.parse.urlencode({'q': words})}")
    found = wait_for(driver, READ_SEARCH, lambda found: found["finished"])
    # The excerpts are fetched as the hits are listed: a few seconds more
    # for the last of them.
    found = wait_for(driver, READ_SEARCH, lambda found: all(
        hit["excerpt"] for hit in found["hits"] if not hit["object"]), EXCERPT_WAIT)
    problems = []
    if not found["finished"]:
        problems.append(f"the search for {words!r} did not finish")
    pages = [hit for hit in found["hits"] if not hit["object"]]
    if not pages:
        problems.append(f"the search for {words!r} found no page")
    problems += [f"the search for {words!r}: no excerpt for the page {hit['title']!r}"
                 for hit in pages if not hit["excerpt"].strip()]
    return problems, found


def copy(driver, url):
    """The problems of the copy button of the first Python session at `url`."""
    driver.get(url)
    blocks = wait_for(driver, READ_BLOCKS, lambda blocks: blocks["button"])
    if blocks["session"] is None:
        return ["no Python session (>>> prompts) to copy"]
    if not blocks["button"]:
        return ["the Python session has no copy button"]
    # The code alone: the lines after the prompts, the output left out.
    wanted = "\n".join(line[4:] for line in blocks["session"].splitlines()
                       if line.startswith((">>> ", "... ")))
    driver.execute_script(CATCH_COPY)
    # A real click, as a reader's: a copy asked by a script is refused.
    session = driver.find_element(By.CSS_SELECTOR, "div.highlight-pycon pre")
    button = session.find_element(By.XPATH, "./following-sibling::button[@class and "
                                            "contains(concat(' ', @class, ' '), ' copybtn ')]")
    ActionChains(driver).move_to_element(session).move_to_element(button).click().perform()
    copied = wait_for(driver, "return window.__copied;", lambda text: text is not None)
    problems = []
    if copied != wanted:
        problems.append(f"the copy button copied {copied!r}, not the code alone {wanted!r}")
    if blocks["output_buttons"]:
        problems.append(f"{blocks['output_buttons']} blocks of output have a copy button")
    return problems


def roots(driver):
    """The problems of the square roots of the page open in `driver`: each
    must be laid out as a root, its sign before its radicand and hanging no
    lower below it than ROOT_DEPTH."""
    problems = []
    for root in driver.execute_script(READ_ROOTS):
        if not root["laid"] or root["sign"] <= 0:
            problems.append(f"the root in {root['formula']!r} is not laid out as a root "
                            "(no sign before its radicand)")
        elif root["depth"] > ROOT_DEPTH:
            problems.append(f"the root in {root['formula']!r} hangs {root['depth']:.2f} em below "
                            f"its radicand (at most {ROOT_DEPTH:g}): the radicand looks raised, "
                            "as a text font lays a root out in place of a math font")
    return problems


def gallery_code(driver, url):
    """The problems of the gallery at `url`: each picture needs the code that
    drew it in its section, folded, and a click on the fold's summary must
    show it: code that draws with strikeline.chain and matplotlib."""
    driver.set_window_size(WIDTH, 1000)
    driver.get(url)
    # Every picture loaded first, so that none moves a summary as it comes.
    wait_for(driver, READ_PAGE, lambda page: page["ready"] == "complete"
             and all(i["complete"] for i in page["images"]))
    pictures = wait_for(driver, READ_GALLERY_CODE, lambda pictures: bool(pictures))
    problems = [] if pictures else ["no pictures"]
    for picture in pictures:
        if picture["folds"] != 1:
            problems.append(f"{picture['src']}: {picture['folds']} folds of code beside it, not one")
        elif picture["open"]:
            problems.append(f"{picture['src']}: its code is not folded")
    # A reader's click on every summary, then every code block must show.
    for summary in driver.find_elements(By.CSS_SELECTOR,
                                        "article details.gallery-code:not([open]) > summary"):
        # At once: the theme scrolls smoothly, which a click would overtake.
        driver.execute_script("arguments[0].scrollIntoView({block: 'center', behavior: 'instant'});",
                              summary)
        summary.click()
    for picture in driver.execute_script(READ_GALLERY_CODE):
        if picture["folds"] != 1:
            continue
        code = picture["code"]
        if picture["height"] <= 0:
            problems.append(f"{picture['src']}: a click does not show its code")
        elif "from strikeline import chain" not in code or "plt.show()" not in code:
            problems.append(f"{picture['src']}: the code beside it does not draw with "
                            f"strikeline.chain and matplotlib: {code[:80]!r}")
    return problems, pictures


def dated(driver, url, today=None):
    """The problems of the changelog at `url`: every entry of its lists must
    start with the ISO date it landed, a real day no later than today."""
    today = today or datetime.date.today()
    driver.get(url)
    entries = wait_for(driver, READ_ENTRIES, lambda entries: bool(entries))
    problems = [] if entries else ["no entries"]
    for entry in entries:
        found = ISO_DATE.match(entry)
        try:
            day = datetime.date.fromisoformat(found.group(1)) if found else None
        except ValueError:
            day = None
        if day is None:
            problems.append(f"an entry without an ISO date (YYYY-MM-DD) first: {entry[:60]!r}")
        elif day > today:
            problems.append(f"an entry dated after today ({today}): {entry[:60]!r}")
    return problems, entries


def prove(driver, shots, site):
    """The checker's own test: a page whose image loads passes, the same page
    with the image's link broken fails, naming the image; the site's search
    opened from the file system, where it cannot fetch excerpts, fails."""
    folder = shots / "self-test"
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "pixels.png").write_bytes(PIXELS)
    page = "<!doctype html><title>{0}</title><p>The checker's own page, {0}.</p><img src='{1}'>"
    (folder / "good.html").write_text(page.format("an image that loads", "pixels.png"))
    (folder / "broken.html").write_text(page.format("an image link broken", "missing.png"))
    failures = []
    with serve(folder) as root:
        good, _ = look(driver, root + "good.html", folder / "good.png", images_wanted=1)
        if good:
            failures.append(f"the checker failed its own good page: {good}")
        broken, _ = look(driver, root + "broken.html", folder / "broken.png", images_wanted=1)
        if broken != ["image not loaded: missing.png"]:
            failures.append(f"the checker did not fail a broken image link as it must: {broken}")
    if not failures:
        print("docs-check: self-test: a page whose image loads passes, the same page with "
              "its image link broken fails")
    from_files, _ = search(driver, (site / "search.html").resolve().as_uri(), SELF_TEST_SEARCH)
    if any("no excerpt" in problem for problem in from_files):
        print("docs-check: self-test: the site's search opened from files, which cannot fetch "
              "its excerpts, fails")
    else:
        failures.append("the checker did not fail a search without excerpts (opened from the "
                        f"file system) as it must: {from_files}")
    failures += prove_roots(driver, folder, site)
    return failures


# The checker's own roots: the vega formula's, in a row, and the gamma
# formula's, in a fraction's denominator. A text font may hang the one and
# not the other (DejaVu Serif the first, Liberation Serif the second).
ROOT_PAGE = """<!doctype html><title>{title}</title><link rel="stylesheet" href="{css}">
<style>{style}</style><p>The checker's own roots, {title}.</p>
<div class="math"><math display="block"><mrow><mn>0.01</mn><mi>S</mi><mi>&#x003C6;</mi>
<mo>(</mo><msub><mi>d</mi><mn>1</mn></msub><mo>)</mo><msqrt><mrow><mi>t</mi></mrow></msqrt>
</mrow></math></div>
<div class="math"><math display="block"><mfrac><mrow><mi>&#x003C6;</mi><mo>(</mo><msub>
<mi>d</mi><mn>1</mn></msub><mo>)</mo></mrow><mrow><mi>S</mi><mi>&#x003C3;</mi><msqrt><mrow>
<mi>t</mi></mrow></msqrt></mrow></mfrac></math></div>"""


def prove_roots(driver, folder, site):
    """The root check's own test: the roots in the site's stylesheet pass, the
    same roots in text fonts (DejaVu Serif, Liberation Serif) fail."""
    css = (site / "_static" / "strikeline.css").resolve()
    (folder / "strikeline.css").write_bytes(css.read_bytes())
    (folder / "root-good.html").write_text(ROOT_PAGE.format(
        title="in the site's stylesheet", css="strikeline.css", style=""))
    text_fonts = ("DejaVu Serif", "Liberation Serif")
    for font in text_fonts:
        (folder / f"root-{font.replace(' ', '-')}.html").write_text(ROOT_PAGE.format(
            title=f"in {font}, a text font", css="strikeline.css",
            style=f'math {{ font-family: "{font}" }}'))
    failures = []
    with serve(folder) as root:
        driver.get(root + "root-good.html")
        good = roots(driver)
        in_text_fonts = {}
        for font in text_fonts:
            driver.get(root + f"root-{font.replace(' ', '-')}.html")
            in_text_fonts[font] = roots(driver)
    if good:
        failures.append(f"the checker failed the roots in the site's stylesheet: {good}")
    for font, problems in in_text_fonts.items():
        if not any("hangs" in problem for problem in problems):
            failures.append(f"the checker did not fail the roots laid out in {font} as it must: "
                            f"{problems}")
    if not failures:
        print("docs-check: self-test: roots in the site's stylesheet pass, the same roots in "
              "DejaVu Serif and in Liberation Serif fail")
    return failures


# The self-test's search: words on several pages of any build of the site.
SELF_TEST_SEARCH = "volatility"


# ------------------------------------------------------------ the entry points' pages

# An entry point's page: its title without the heading's link mark, whether
# it shows an example (a Python session, or a docstring's doctest block) and
# a See also.
READ_ENTRY_PAGE = """
const heading = document.querySelector("article h1");
let title = null;
if (heading) {
  const copy = heading.cloneNode(true);
  copy.querySelectorAll("a.headerlink").forEach(a => a.remove());
  title = copy.innerText.trim();
}
return {
  ready: document.readyState,
  title: title,
  examples: document.querySelectorAll(
    "article div.highlight-pycon pre, article div.doctest div.highlight pre").length,
  see_also: document.querySelectorAll("article .admonition.seealso").length,
};
"""

# The first hit of a finished search and where its link leads.
READ_FIRST_HIT = """
const status = document.querySelector("#search-results .search-summary, #search-results p");
const first = document.querySelector("#search-results ul.search > li a");
return {
  finished: !!status && /finished|did not match/i.test(status.innerText),
  link: first ? first.href : null,
  text: first ? first.innerText : null,
};
"""


def entry_points():
    """The qualified name of every entry point that must have a page, from
    the package's stubs as the documentation's build reads them."""
    sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "docs" / "_ext"))
    try:
        import stubdoc
    finally:
        sys.path.pop(0)
    names = [f"strikeline.{name}" for name in stubdoc.read_stub(stubdoc.MODULE_STUB)]
    for module, stub in stubdoc.PYTHON_MODULES.items():
        names += [f"strikeline.{module}.{name}" for name in stubdoc.read_stub(stub)]
    return names, stubdoc.PAGES


def entry_page(driver, root, name, folder):
    """The problems of the page of the entry point `name`."""
    url = f"{root}{folder}/{name}.html"
    driver.get(url)
    page = wait_for(driver, READ_ENTRY_PAGE, lambda page: page["ready"] == "complete")
    if page["title"] is None:
        return [f"{name}: no page at {url}"]
    problems = []
    if page["title"] != name:
        problems.append(f"{name}: the page's title is {page['title']!r}, not the name alone")
    if not page["examples"]:
        problems.append(f"{name}: the page shows no example")
    if not page["see_also"]:
        problems.append(f"{name}: the page has no See also")
    return problems


def search_words(name):
    """What a reader searches for to find the entry point `name`: a module
    function's own name (bs_delta), and a Python module's function with its
    module (chain.greeks), since two modules have a greeks."""
    return name.removeprefix("strikeline.")


def search_lands(driver, root, name, folder):
    """The problems of a search for the entry point `name`: its first hit
    must lead to the page of `name` (its link, anchor aside)."""
    words = search_words(name)
    driver.get(f"{root}search.html?{urllib.parse.urlencode({'q': words})}")
    found = wait_for(driver, READ_FIRST_HIT, lambda found: found["finished"])
    wanted = urllib.parse.urljoin(root, f"{folder}/{name}.html")
    if found["link"] is None:
        return [f"{name}: a search for {words!r} found nothing"]
    if urllib.parse.urldefrag(found["link"])[0] != wanted:
        return [f"{name}: a search for {words!r} lists first {found['text']!r} "
                f"({found['link']}), not the page of {name}"]
    return []


def progress(what, count, total, every=25):
    """A line every `every` of a long loop's steps, so that a log shows it
    still runs."""
    if count % every == 0 and count < total:
        print(f"docs-check: entry points: {count} of {total} {what}", flush=True)


def check_entry_points(driver, root):
    """Every entry point's page, and a search for each name: the problems,
    after a line of what was found."""
    names, folder = entry_points()
    # The check's own test, on this site: a name without a page must fail,
    # and a search must not count a hit that leads to another page.
    problems = []
    if not entry_page(driver, root, "strikeline.no_such_function", folder):
        problems.append("the check passed a page that does not exist")
    if not search_lands(driver, root, names[0], folder + "/elsewhere"):
        problems.append("the check passed a search whose hit leads to another page")
    if problems:
        return problems
    print("docs-check: entry points: self-test: a missing page fails, and so does a search "
          "whose hit leads elsewhere")
    for count, name in enumerate(names, 1):
        problems += entry_page(driver, root, name, folder)
        progress("pages looked at", count, len(names))
    pages = len(names) - len({problem.split(":")[0] for problem in problems})
    print(f"docs-check: entry points: {'FAILED' if problems else 'ok'}: {pages} of "
          f"{len(names)} pages titled by the name alone, with an example and a See also")
    missed = []
    for count, name in enumerate(names, 1):
        missed += search_lands(driver, root, name, folder)
        progress("names searched for", count, len(names))
    print(f"docs-check: entry points: {'FAILED' if missed else 'ok'}: a search for each of "
          f"the {len(names)} names (bs_delta, chain.greeks) lists its page first "
          f"({len(missed)} do not)")
    return problems + missed


def look_further(driver, root, options):
    """The roots, the gallery's code and the dated changelog, when asked for:
    their failures, after a line on each."""
    failures = []
    for page in options.roots:
        driver.get(root + page)
        wait_for(driver, READ_PAGE, lambda page: page["ready"] == "complete")
        found = driver.execute_script(READ_ROOTS)
        problems = roots(driver) if found else ["no square root to judge"]
        print(f"docs-check: roots of {page}: {'FAILED' if problems else 'ok'}: {len(found)} "
              f"square roots{'' if problems else ', each laid out as a root'}")
        failures += [f"{page}: {problem}" for problem in problems]
    if options.gallery_code:
        problems, pictures = gallery_code(driver, root + options.gallery_code)
        print(f"docs-check: code beside the pictures of {options.gallery_code}: "
              f"{'FAILED' if problems else 'ok'}: {len(pictures)} pictures"
              f"{'' if problems else ', each with the code that drew it, folded'}")
        failures += [f"{options.gallery_code}: {problem}" for problem in problems]
    if options.dated:
        problems, entries = dated(driver, root + options.dated)
        print(f"docs-check: dates of {options.dated}: {'FAILED' if problems else 'ok'}: "
              f"{len(entries)} entries{'' if problems else ', each dated'}")
        failures += [f"{options.dated}: {problem}" for problem in problems]
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("site", type=pathlib.Path)
    parser.add_argument("shots", type=pathlib.Path)
    parser.add_argument("pages", nargs="+", metavar="PAGE[:IMAGES]")
    parser.add_argument("--search", metavar="WORDS", help="words to search the site for")
    parser.add_argument("--copy", metavar="PAGE", help="a page whose copy button to try")
    parser.add_argument("--linked", metavar="PAGE", action="append", default=[],
                        help="a page whose images must link to their pictures")
    parser.add_argument("--entry-pages", action="store_true",
                        help="check every entry point's page, and a search for its name")
    parser.add_argument("--gallery-code", metavar="PAGE",
                        help="a page whose pictures must have their code beside them, folded")
    parser.add_argument("--roots", metavar="PAGE", action="append", default=[],
                        help="a page that must hold square roots, each laid out as a root")
    parser.add_argument("--dated", metavar="PAGE",
                        help="a page whose list entries must each start with an ISO date")
    options = parser.parse_args()
    if not (options.site / "index.html").is_file():
        print(f"docs-check: no site in {options.site}: build it with `make docs`", file=sys.stderr)
        return 1
    options.shots.mkdir(parents=True, exist_ok=True)
    driver = browser()
    try:
        print(f"docs-check: {driver.capabilities['browserName']} "
              f"{driver.capabilities['browserVersion']}, headless")
        failures = prove(driver, options.shots, options.site)
        with serve(options.site) as root:
            print(f"docs-check: the site served at {root}")
            for argument in options.pages:
                name, _, wanted = argument.partition(":")
                shot = options.shots / (name.replace("/", "-").removesuffix(".html") + ".png")
                problems, page = look(driver, root + name, shot, int(wanted or 0),
                                      linked=name in options.linked)
                problems += roots(driver)
                print(f"docs-check: {name}: {'FAILED' if problems else 'ok'}: "
                      f"{len(page['text']):,} characters of text, {len(page['images'])} images"
                      f"{' (each a link to its picture)' if name in options.linked else ''}, "
                      f"{len(page['formulas'])} formulas; screenshot {shot}")
                failures += [f"{name}: {problem}" for problem in problems]
            if options.search:
                problems, found = search(driver, root + "search.html", options.search)
                pages = [hit for hit in found["hits"] if not hit["object"]]
                print(f"docs-check: search for {options.search!r}: "
                      f"{'FAILED' if problems else 'ok'}: {len(found['hits'])} hits, "
                      f"{sum(bool(hit['excerpt']) for hit in pages)} of {len(pages)} page hits "
                      "with an excerpt")
                failures += problems
            if options.copy:
                problems = copy(driver, root + options.copy)
                print(f"docs-check: copy button on {options.copy}: "
                      f"{'FAILED' if problems else 'ok'}: the code copied without prompts "
                      "and output")
                failures += [f"{options.copy}: {problem}" for problem in problems]
            if options.entry_pages:
                failures += check_entry_points(driver, root)
            failures += look_further(driver, root, options)
    finally:
        driver.quit()
    for failure in failures:
        print(f"docs-check: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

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

Before the site, the checker proves itself on pages of its own: one whose
one image exists, which must pass, and the same page with the image's link
broken, which must fail; and the site's search opened from the file system
(file://), where the search cannot fetch its excerpts, which must fail. A
checker that passed a broken page would be of no use, so that is a failure
of the run.

Exit status 0 when every page passes, 1 otherwise.
"""

import argparse
import base64
import contextlib
import functools
import http.server
import os
import pathlib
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
    for name in names:
        problems += entry_page(driver, root, name, folder)
    pages = len(names) - len({problem.split(":")[0] for problem in problems})
    print(f"docs-check: entry points: {'FAILED' if problems else 'ok'}: {pages} of "
          f"{len(names)} pages titled by the name alone, with an example and a See also")
    missed = []
    for name in names:
        missed += search_lands(driver, root, name, folder)
    print(f"docs-check: entry points: {'FAILED' if missed else 'ok'}: a search for each of "
          f"the {len(names)} names (bs_delta, chain.greeks) lists its page first "
          f"({len(missed)} do not)")
    return problems + missed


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
    finally:
        driver.quit()
    for failure in failures:
        print(f"docs-check: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

"""Looks at the built documentation in a real browser: headless Chromium,
driven through chromium-driver by selenium (`make docs-check`).

    check_docs.py SITE SHOTS PAGE[:IMAGES]...

Each PAGE (a path under SITE, e.g. gallery.html:17) is opened from the
file system and read from its DOM once it has loaded: it must show text,
and every <img> must have loaded with a picture in it (a non-zero
naturalWidth: a broken link leaves an image element that a screenshot alone
would not give away); with :IMAGES, the page must hold at least that many.
One full-page screenshot per page goes to SHOTS.

Before the site, the checker proves itself on two pages of its own: one
whose one image exists, which must pass, and the same page with the image's
link broken, which must fail. A checker that passed a broken page would be
of no use, so that is a failure of the run.

Exit status 0 when every page passes, 1 otherwise.
"""

import argparse
import base64
import os
import pathlib
import sys
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service

# The tallest screenshot taken; a longer page is cut there.
MAX_HEIGHT = 16000
WIDTH = 1280
LOAD_TIMEOUT = 20.0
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
    src: i.getAttribute("src"), complete: i.complete, width: i.naturalWidth})),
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


def look(driver, path, shot, images_wanted=0):
    """The problems of the page at `path` (empty when it passes) and what the
    page showed, after a screenshot of it to `shot`."""
    driver.set_window_size(WIDTH, 1000)
    driver.get(pathlib.Path(path).resolve().as_uri())
    # Every image is in view once the window is as tall as the page, so
    # that none waits to be scrolled to; then wait for all to settle.
    page = driver.execute_script(READ_PAGE)
    driver.set_window_size(WIDTH, min(page["height"] + 100, MAX_HEIGHT))
    deadline = time.monotonic() + LOAD_TIMEOUT
    while True:
        page = driver.execute_script(READ_PAGE)
        settled = page["ready"] == "complete" and all(i["complete"] for i in page["images"])
        if settled or time.monotonic() > deadline:
            break
        time.sleep(0.2)
    driver.save_screenshot(str(shot))
    problems = []
    if page["ready"] != "complete":
        problems.append(f"still loading after {LOAD_TIMEOUT:g} s")
    if len(page["text"]) < 20:
        problems.append(f"no text shown ({len(page['text'])} characters)")
    for image in page["images"]:
        if not image["complete"] or image["width"] == 0:
            problems.append(f"image not loaded: {image['src']}")
    if len(page["images"]) < images_wanted:
        problems.append(f"{len(page['images'])} images, at least {images_wanted} expected")
    return problems, page


def prove(driver, shots):
    """The checker's own test: a page whose image loads passes, the same page
    with the image's link broken fails, naming the image."""
    folder = shots / "self-test"
    folder.mkdir(parents=True, exist_ok=True)
    (folder / "pixels.png").write_bytes(PIXELS)
    page = "<!doctype html><title>{0}</title><p>The checker's own page, {0}.</p><img src='{1}'>"
    (folder / "good.html").write_text(page.format("an image that loads", "pixels.png"))
    (folder / "broken.html").write_text(page.format("an image link broken", "missing.png"))
    good, _ = look(driver, folder / "good.html", folder / "good.png", images_wanted=1)
    broken, _ = look(driver, folder / "broken.html", folder / "broken.png", images_wanted=1)
    failures = []
    if good:
        failures.append(f"the checker failed its own good page: {good}")
    if broken != ["image not loaded: missing.png"]:
        failures.append(f"the checker did not fail a broken image link as it must: {broken}")
    if not failures:
        print("docs-check: self-test: a page whose image loads passes, "
              "the same page with its image link broken fails")
    return failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("site", type=pathlib.Path)
    parser.add_argument("shots", type=pathlib.Path)
    parser.add_argument("pages", nargs="+", metavar="PAGE[:IMAGES]")
    options = parser.parse_args()
    if not (options.site / "index.html").is_file():
        print(f"docs-check: no site in {options.site}: build it with `make docs`", file=sys.stderr)
        return 1
    options.shots.mkdir(parents=True, exist_ok=True)
    driver = browser()
    try:
        print(f"docs-check: {driver.capabilities['browserName']} "
              f"{driver.capabilities['browserVersion']}, headless")
        failures = prove(driver, options.shots)
        for argument in options.pages:
            name, _, wanted = argument.partition(":")
            shot = options.shots / (name.replace("/", "-").removesuffix(".html") + ".png")
            problems, page = look(driver, options.site / name, shot, int(wanted or 0))
            print(f"docs-check: {name}: {'FAILED' if problems else 'ok'}: "
                  f"{len(page['text']):,} characters of text, {len(page['images'])} images; "
                  f"screenshot {shot}")
            failures += [f"{name}: {problem}" for problem in problems]
    finally:
        driver.quit()
    for failure in failures:
        print(f"docs-check: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/python3
"""The browser page, driven in headless Chromium: the files it lets a user
download equal the command line's for the same options, byte for byte; a
damaged picture is reported and the page goes on working; Cancel stops a
conversion under way.

Usage: tests/web/page_test.py HUEVAT_EXE [WEB_DIST]
Needs Debian's chromium, chromium-driver, python3-selenium and python3-pil;
without them it fails, or is skipped with a message under HUEVAT_ALLOW_SKIP=1.
"""
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import random
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
WAIT = 300  # seconds any one step may take on a slow, busy machine


def skip_or_fail(message):
    if os.environ.get("HUEVAT_ALLOW_SKIP") == "1":
        print(f"SKIPPED: {message}")
        sys.exit(0)
    print(f"FAILED: {message} (set HUEVAT_ALLOW_SKIP=1 to skip)")
    sys.exit(1)


try:
    from PIL import Image
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
    from selenium.webdriver.support.ui import Select, WebDriverWait
except ImportError as error:
    skip_or_fail(f"the browser test needs python3-selenium and python3-pil ({error})")
for tool in ("chromium", "chromedriver"):
    if not shutil.which(tool):
        skip_or_fail(f"the browser test needs {tool} (Debian: chromium, chromium-driver)")

failures = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what)
    if not condition:
        failures.append(what)


def make_pictures(folder):
    """The bundled sample and two pictures of other formats, whose names sort
    after it the way the command line sorts them (upper-cased)."""
    shutil.copy(ROOT / "samples" / "astronaut.tga", folder / "astronaut.tga")
    bands = Image.new("RGB", (150, 90))
    bands.putdata([((x * 7) % 256, (y * 11) % 256, ((x + y) * 3) % 256) for y in range(90) for x in range(150)])
    bands.save(folder / "Bands.png")
    rng = random.Random(28)
    blobs = Image.new("RGB", (97, 61))
    blobs.putdata([(rng.randrange(40, 90), (x * 4) % 256, 255 - y * 3) for y in range(61) for x in range(97)])
    blobs.save(folder / "noise.jpg", quality=85)
    return ["astronaut.tga", "Bands.png", "noise.jpg"]


def run_cli(exe, folder, *args):
    result = subprocess.run([str(exe), *args], cwd=folder, capture_output=True, text=True)
    if result.returncode != 0:
        raise RuntimeError(f"huevat {' '.join(args)} failed ({result.returncode}): {result.stdout}{result.stderr}")


def cli_file(folder, name):
    """A file the command line wrote, whatever the case of its name."""
    return next(p for p in folder.iterdir() if p.name.lower() == name.lower()).read_bytes()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_server(dist):
    port = free_port()
    server = subprocess.Popen(
        ["/usr/bin/python3", "-m", "http.server", "--bind", "127.0.0.1", "-d", str(dist), str(port)],
        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return server, f"http://127.0.0.1:{port}/"
        except OSError:
            time.sleep(0.1)
    server.kill()
    raise RuntimeError("the page's server did not start")


def start_browser(profile, downloads):
    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium")
    for flag in ("--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                 "--disable-background-networking", "--disable-component-update", "--disable-sync",
                 "--disable-dev-shm-usage", "--window-size=1280,1400", f"--user-data-dir={profile}"):
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    options.add_experimental_option("prefs", {
        "download.default_directory": str(downloads),
        "download.prompt_for_download": False,
    })
    driver = webdriver.Chrome(service=Service(shutil.which("chromedriver")), options=options)
    driver.execute_cdp_cmd("Page.setDownloadBehavior", {"behavior": "allow", "downloadPath": str(downloads)})
    return driver


def status(driver):
    return driver.find_element(By.ID, "status").text


def wait_status(driver, start, seconds=WAIT):
    WebDriverWait(driver, seconds, poll_frequency=0.1).until(lambda d: status(d).startswith(start))


def listed(driver):
    return driver.execute_script(
        "return [...document.querySelectorAll('#picture-list li')].map(li => li.textContent)")


def add_files(driver, paths):
    count = len(listed(driver)) + len(paths)
    driver.find_element(By.ID, "files").send_keys("\n".join(str(p) for p in paths))
    WebDriverWait(driver, WAIT).until(
        lambda d: len(listed(d)) == count and not any("reading…" in item for item in listed(d)))


def remove_all(driver):
    while listed(driver):
        driver.find_element(By.CSS_SELECTOR, "#picture-list button").click()


def set_value(driver, field, value):
    element = driver.find_element(By.ID, field)
    element.clear()
    element.send_keys(str(value))


def download(driver, link, folder, name):
    target = folder / name
    if target.exists():
        target.unlink()
    link.click()
    deadline = time.time() + WAIT
    while time.time() < deadline:
        if target.exists() and not (folder / (name + ".crdownload")).exists():
            return target.read_bytes()
        time.sleep(0.1)
    raise RuntimeError(f"{name} was not downloaded")


def convert(driver, pictures_expected):
    driver.find_element(By.ID, "convert").click()
    wait_status(driver, "Converted ")
    check(status(driver) == f"Converted {pictures_expected} pictures.",
          f"the page converted {pictures_expected} pictures ({status(driver)!r})")


def main():
    if len(sys.argv) < 2:
        print(__doc__)
        return 2
    exe = Path(sys.argv[1]).resolve()
    dist = Path(sys.argv[2]).resolve() if len(sys.argv) > 2 else ROOT / "web" / "dist"
    if not (dist / "index.html").exists():
        print(f"FAILED: no page in {dist} (run web/build.sh)")
        return 1
    work = Path(tempfile.mkdtemp(prefix="huevat-page-"))
    server = driver = None
    broke = True
    try:
        pictures = work / "pictures"
        cli = work / "cli"
        downloads = work / "downloads"
        for folder in (pictures, cli, downloads):
            folder.mkdir()
        names = make_pictures(pictures)
        (cli / "in").mkdir()
        (cli / "gif").mkdir()
        (cli / "png").mkdir()
        for name in names:
            shutil.copy(pictures / name, cli / "in" / name)
        # The command line: the series counted into one histogram, then each
        # picture converted with the series' palette.
        options = ["-d", "-c64", "-pl"]
        run_cli(exe, cli / "in", "-i*.*", *options, "-hn../series")
        run_cli(exe, cli / "in", "-i*.*", "-o(8)../gif/*.gif", *options, "-hr../series")
        run_cli(exe, cli / "in", "-i*.*", "-o(8)../png/*.png", *options, "-hr../series")

        server, url = start_server(dist)
        driver = start_browser(work / "profile", downloads)
        driver.get(url)
        wait_status(driver, "Ready.")
        add_files(driver, [pictures / name for name in names])
        order = [item.split(" ")[0] for item in listed(driver)]
        check(order == names, f"the page lists the pictures in the command line's order ({order})")
        set_value(driver, "colors", 64)
        Select(driver.find_element(By.ID, "method")).select_by_value("l")

        started = time.time()
        convert(driver, 3)
        print(f"     (three pictures to GIF in the page: {time.time() - started:.2f} s)")
        for name in names:
            stem = Path(name).stem
            link = driver.find_element(By.CSS_SELECTOR, f'a[download="{stem}.gif"]')
            got = download(driver, link, downloads, f"{stem}.gif")
            check(got == cli_file(cli / "gif", f"{stem}.gif"), f"{stem}.gif from the page equals the command line's")
        got = download(driver, driver.find_element(By.ID, "kvt-download"), downloads, "series.kvt")
        check(got == cli_file(cli, "series.kvt"), "series.kvt from the page equals the command line's")
        stats = driver.find_element(By.ID, "stats").text
        check("64 Colors" in stats and "Greatest color volume" in stats,
              "the page shows the command line's statistics")
        swatches = driver.find_elements(By.CSS_SELECTOR, ".swatches li")
        check(len(swatches) == 3 * 64, f"64 palette swatches for each picture ({len(swatches)})")

        Select(driver.find_element(By.ID, "format")).select_by_value("png")
        convert(driver, 3)
        for name in names:
            stem = Path(name).stem
            link = driver.find_element(By.CSS_SELECTOR, f'a[download="{stem}.png"]')
            got = download(driver, link, downloads, f"{stem}.png")
            check(got == cli_file(cli / "png", f"{stem}.png"), f"{stem}.png from the page equals the command line's")

        # A damaged picture: reported, left out, and the page goes on.
        broken = pictures / "broken.png"
        broken.write_bytes((pictures / "Bands.png").read_bytes()[:40] + b"\0" * 60)
        add_files(driver, [broken])
        problems = [e.text for e in driver.find_elements(By.CSS_SELECTOR, "#picture-list .problem")]
        check(len(problems) == 1 and "Cannot be read" in problems[0] and "broken.png: Bad format" in problems[0],
              f"the damaged picture is reported ({problems})")
        Select(driver.find_element(By.ID, "format")).select_by_value("gif")
        convert(driver, 3)
        got = download(driver, driver.find_element(By.CSS_SELECTOR, 'a[download="noise.gif"]'), downloads,
                       "noise.gif")
        check(got == cli_file(cli / "gif", "noise.gif"), "after the damaged picture the page still converts exactly")

        # The series' KVT loaded back gives a single picture the series' palette.
        remove_all(driver)
        add_files(driver, [pictures / "noise.jpg"])
        driver.find_element(By.ID, "kvt").send_keys(str(downloads / "series.kvt"))
        WebDriverWait(driver, WAIT).until(lambda d: d.find_element(By.ID, "kvt-name").is_displayed())
        driver.find_element(By.ID, "convert").click()
        wait_status(driver, "Converted ")
        got = download(driver, driver.find_element(By.CSS_SELECTOR, 'a[download="noise.gif"]'), downloads,
                       "noise.gif")
        check(got == cli_file(cli / "gif", "noise.gif"), "a loaded KVT gives the command line's -hr result")
        driver.find_element(By.ID, "kvt-clear").click()

        # Every setting of the page against the command line's option for it;
        # each row adds to the rows before it.
        remove_all(driver)
        add_files(driver, [pictures / "astronaut.tga"])
        shutil.copy(pictures / "astronaut.tga", cli / "astronaut.tga")
        table = [
            ({"mirror": True, "method": "n", "depth": "dither", "colors": 256}, ["+m", "-pn", "+vd"], "gif", "8"),
            ({"gammaRed": "0.8", "gammaBlue": "2.2"}, ["-cgr0.8", "-cgb2.2"], "gif", "8"),
            ({"brightness": "-30", "contrast": "40", "shrink": "3"}, ["-cb-30", "-cc40", "-s3"], "gif", "8"),
            ({"first": "17", "colors": "32", "errorLimit": "40", "method": "d"}, ["-c17,32", "-e40", "-pd"], "pcx", "8"),
            ({"flip": True, "depth": "cut"}, ["+f", "+vc"], "tga", "16"),
            ({"depth": "none"}, ["-v"], "png", "g"),
            ({}, [], "tga", "32"),
        ]
        args = ["-c256"]
        for changes, options, format, kind in table:
            args += options
            settings = dict(changes, format=format, kind=kind)
            for field, value in settings.items():
                if field in ("method", "format", "kind"):
                    Select(driver.find_element(By.ID, field)).select_by_value(value)
                elif field == "depth":
                    driver.find_element(By.ID, f"depth-{value}").click()
                elif isinstance(value, bool):
                    box = driver.find_element(By.ID, field)
                    if box.is_selected() != value:
                        box.click()
                else:
                    set_value(driver, field, value)
            driver.find_element(By.ID, "convert").click()
            wait_status(driver, "Converted ")
            name = f"astronaut.{format}"
            got = download(driver, driver.find_element(By.CSS_SELECTOR, f'a[download="{name}"]'), downloads, name)
            run_cli(exe, cli, "-q", "-iastronaut.tga", f"-o({kind})table.{format}", "-d", "+o", *args)
            check(got == cli_file(cli, f"table.{format}"), f"the page's {name} equals huevat {' '.join(args)}")

        # A long conversion, cancelled.
        remove_all(driver)
        big = pictures / "big.tga"
        # Long enough to be under way when Cancel is pressed: 4096 x 4096
        # pixels of 256 colours (a histogram holds that many pixels of them).
        rng = random.Random(5)
        indexes = rng.randbytes(4096 * 4096)
        planes = [Image.frombytes("L", (4096, 4096), indexes.translate(bytes(rng.randrange(256) for _ in range(256))))
                  for _ in range(3)]
        Image.merge("RGB", planes).save(big)
        add_files(driver, [big])
        set_value(driver, "colors", 256)
        set_value(driver, "first", 1)
        set_value(driver, "shrink", 1)
        Select(driver.find_element(By.ID, "method")).select_by_value("d")
        Select(driver.find_element(By.ID, "format")).select_by_value("gif")
        driver.find_element(By.ID, "convert").click()
        WebDriverWait(driver, WAIT, poll_frequency=0.05).until(
            lambda d: float(d.find_element(By.ID, "progress").get_attribute("value")) > 0)
        driver.find_element(By.ID, "cancel").click()
        check(status(driver) == "Cancelled.", f"Cancel stops the conversion ({status(driver)!r}: "
              f"{driver.find_element(By.ID, 'stats').text!r})")
        check(driver.find_element(By.ID, "convert").is_enabled(), "Convert can be pressed again after Cancel")
        remove_all(driver)
        add_files(driver, [pictures / "noise.jpg"])
        set_value(driver, "colors", 64)
        Select(driver.find_element(By.ID, "method")).select_by_value("l")
        driver.find_element(By.ID, "convert").click()
        wait_status(driver, "Converted ")
        check(status(driver) == "Converted 1 picture.", f"a fresh converter works after Cancel ({status(driver)!r})")
        results = driver.find_element(By.ID, "results").text
        check("noise.jpg" in results and "big.tga" not in results, "nothing of the cancelled conversion shows")

        if os.environ.get("HUEVAT_PAGE_SCREENSHOT"):
            remove_all(driver)
            add_files(driver, [pictures / "astronaut.tga"])
            driver.find_element(By.ID, "convert").click()
            wait_status(driver, "Converted ")
            driver.execute_script("window.scrollTo(0, 0)")
            driver.set_window_size(1000, 1000)
            chrome = driver.execute_script("return window.outerHeight - window.innerHeight")
            height = driver.execute_script("return document.documentElement.scrollHeight")
            driver.set_window_size(1000, height + chrome)
            driver.save_screenshot(os.environ["HUEVAT_PAGE_SCREENSHOT"])
        broke = False
    finally:
        if driver:
            if failures or broke:
                print(f"     page status: {status(driver)!r}")
                print("     pictures:", listed(driver))
                for entry in driver.get_log("browser"):
                    print("     browser:", entry.get("message"))
            driver.quit()
        if server:
            server.terminate()
            server.wait()
        shutil.rmtree(work, ignore_errors=True)
    if failures:
        print(f"{len(failures)} check(s) failed")
        return 1
    print("all page checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

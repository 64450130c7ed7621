#!/usr/bin/python3
"""Debian's chromium, headless, against a running Quorvel's web endpoint.

    browser_test.py API ALLOWED OTHER WEIGHT...

API is the endpoint (http://127.0.0.1:PORT), ALLOWED an origin listed in
Origens and OTHER one that is not, each served by a static server of the test
page site/follow.html; WEIGHT... are the texts of the weights that the scale
sends in turn.
"""
import http.client
import os
import re
import sys
import tempfile
import time
import urllib.parse

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.support.ui import WebDriverWait

CHROMIUM_FLAGS = ["--headless=new", "--no-sandbox", "--disable-gpu",
                  "--disable-background-networking", "--disable-component-update",
                  "--disable-sync", "--no-first-run", "--window-size=1000,700"]


class Failure(Exception):
    pass


def preflight(api, origin):
    """An OPTIONS request as a browser that asks for private network access sends it."""
    url = urllib.parse.urlsplit(api)
    conn = http.client.HTTPConnection(url.hostname, url.port, timeout=5)
    conn.request("OPTIONS", "/api/v1/events", headers={
        "Origin": origin,
        "Access-Control-Request-Method": "GET",
        "Access-Control-Request-Private-Network": "true",
    })
    answer = conn.getresponse()
    answer.read()
    conn.close()
    return answer


def check_preflights(api, allowed, other):
    answer = preflight(api, allowed)
    if not 200 <= answer.status < 300:
        raise Failure(f"preflight from {allowed}: status {answer.status}")
    expected = {"Access-Control-Allow-Origin": allowed,
                "Access-Control-Allow-Private-Network": "true"}
    for name, value in expected.items():
        if answer.getheader(name) != value:
            raise Failure(f"preflight from {allowed}: {name} is {answer.getheader(name)!r}")
    if "origin" not in answer.getheader("Vary", "").lower():
        raise Failure(f"preflight from {allowed}: Vary is {answer.getheader('Vary')!r}")
    answer = preflight(api, other)
    if answer.status != 403 or answer.getheader("Access-Control-Allow-Origin") is not None:
        raise Failure(f"preflight from {other}: status {answer.status}, "
                      f"Access-Control-Allow-Origin {answer.getheader('Access-Control-Allow-Origin')!r}")


def wait(driver, seconds, condition, what):
    """Waits for condition(); on time-out fails with what(), the state seen then."""
    try:
        return WebDriverWait(driver, seconds, poll_frequency=0.1).until(lambda d: condition())
    except TimeoutException:
        raise Failure(what()) from None


def check_allowed_origin(driver, api, allowed, weights):
    driver.get(f"{allowed}/follow.html?api={api}")
    seen = lambda: driver.execute_script("return window.weights")
    wait(driver, 15, lambda: all(w in seen() for w in weights),
         lambda: f"the page from {allowed} saw the weights {seen()}, not each of {weights}")
    # The scale's own status: stable at once, not negative, not over capacity, net.
    statuses = driver.execute_script("return window.statuses")
    if "true false false true " not in statuses:
        raise Failure(f"the page from {allowed} saw the statuses {statuses}, "
                      "not 'true false false true ' (stable, net, no fault)")
    query = driver.execute_script("return window.query")
    if query != "read:ok":
        raise Failure(f"the page from {allowed} read /api/v1/weight as {query!r}")


def check_other_origin(driver, api, other):
    driver.get(f"{other}/follow.html?api={api}")
    state = lambda: driver.execute_script(
        "return [window.query, window.streamClosed, window.weights]")
    wait(driver, 10, lambda: state()[0] is not None and state()[1],
         lambda: f"the page from {other} got [query, stream closed, weights] {state()}")
    time.sleep(1)  # long enough for the ticks that would have sent it a weight
    query, _, weights = state()
    if not query.startswith("refused:") or weights:
        raise Failure(f"the page from {other} read the weight: {query!r}, events {weights}")


def as_window_shows(text):
    whole, _, fraction = text.partition(".")
    return f"{whole},{fraction:0<3}"


def check_status_page(driver, api, weights):
    driver.get(f"{api}/")
    shown = {as_window_shows(w) for w in weights}
    text = lambda i: driver.find_element("id", i).text
    wait(driver, 15, lambda: text("peso") in shown and text("situacao") == "Estável",
         lambda: f"the status page shows {text('peso')!r} {text('situacao')!r}, "
                 f"not one of {shown} and 'Estável'")
    details = (text("balanca"), text("porta"))
    if details != ("CONT-3S-CS", "COM1") or text("computador") in ("", "—"):
        raise Failure(f"the status page shows brand, port {details} and computer {text('computador')!r}")
    if text("indicacao") != "Líquido":
        raise Failure(f"the status page shows the scale's indication {text('indicacao')!r}, not 'Líquido'")
    if driver.find_element("id", "conexao").is_displayed():
        raise Failure("the status page says it has no connection")
    refused = [e["message"] for e in driver.get_log("browser")
               if "Content Security Policy" in e["message"]]
    if refused:
        raise Failure(f"the status page broke its own policy: {refused}")


def check_hand_off_file(driver, folder):
    """The status page tells when the hand-off file last held the weight; a
    folder that vanishes shows as the failure of the write, with its step and
    file, and its return as the file written again."""
    text = lambda: driver.find_element("id", "arquivo").text
    written = re.compile(r"^Arquivo de pesagem: gravado há \d+,\d s$")
    wait(driver, 5, lambda: written.match(text()) is not None,
         lambda: f"the status page says {text()!r} of the hand-off file")
    gone = folder + ".gone"
    os.rename(folder, gone)
    try:
        failed = f"Arquivo de pesagem: falha ao abrir {folder}/quorvel.txt: "
        wait(driver, 5, lambda: text().startswith(failed),
             lambda: f"with the folder gone the status page says {text()!r}")
    finally:
        os.rename(gone, folder)
    wait(driver, 5, lambda: written.match(text()) is not None,
         lambda: f"with the folder back the status page says {text()!r}")


def main():
    api, allowed, other, folder, *weights = sys.argv[1:]
    check_preflights(api, allowed, other)
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in CHROMIUM_FLAGS:
        options.add_argument(flag)
    profile = tempfile.TemporaryDirectory(prefix="quorvel-chromium.")
    options.add_argument(f"--user-data-dir={profile.name}")
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    try:
        check_allowed_origin(driver, api, allowed, weights)
        check_other_origin(driver, api, other)
        check_status_page(driver, api, weights)
        check_hand_off_file(driver, folder)
    finally:
        driver.quit()
        profile.cleanup()
    print("web browser: passed")


if __name__ == "__main__":
    try:
        main()
    except Failure as failure:
        print(f"web browser: {failure}", file=sys.stderr)
        sys.exit(1)

#!/usr/bin/env python3
"""Drives the operations page in a real browser (Debian's headless chromium through
chromium-driver) against a running brisklet, as an operator would use it:

  1. a datagram from a device makes its row appear in the devices table;
  2. with the live tap started, the next datagram shows its record in the tap pane;
  3. a datagram the handler fails on shows its failure under the device.

Sends its own datagrams to the driver's UDP port. Exits 0 when all hold, 1 with what failed;
writes a screenshot of the page to --screenshot.
"""
import argparse
import socket
import sys
import tempfile

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

WAIT_S = 30


def browser(user_dir):
    opts = webdriver.ChromeOptions()
    opts.binary_location = "/usr/bin/chromium"
    for a in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
              "--window-size=1400,1000", "--no-first-run", "--disable-extensions",
              "--disable-background-networking", "--disable-component-update",
              "--user-data-dir=" + user_dir):
        opts.add_argument(a)
    return webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)


def send(port, data):
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.sendto(data, ("127.0.0.1", port))


def wait(driver, what, cond):
    try:
        return WebDriverWait(driver, WAIT_S, poll_frequency=0.1).until(lambda d: cond(d))
    except TimeoutException:
        raise AssertionError("timed out waiting for " + what)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--url", required=True)
    ap.add_argument("--udp-port", type=int, required=True)
    ap.add_argument("--screenshot", required=True)
    args = ap.parse_args()

    with tempfile.TemporaryDirectory() as user_dir:
        driver = browser(user_dir)
        try:
            driver.get(args.url)
            wait(driver, "the page's script to run", lambda d: "updated" in d.find_element(By.ID, "status").text)
            # What the browser's console says is part of the answer: a page error fails the test.
            assert not driver.find_elements(By.CSS_SELECTOR, "#devices tbody tr[data-id='d1']"), \
                "d1 shown before it sent anything"

            # 1. sensor 1 (custom id sensor-1, device d1) sends a reading.
            send(args.udp_port, bytes.fromhex("0100d701e0"))
            row = wait(driver, "a row for d1", lambda d: (d.find_elements(
                By.CSS_SELECTOR, "#devices tbody tr[data-id='d1']") or [None])[0])

            # 2. the live tap shows the next datagram's record.
            driver.find_element(By.ID, "tap-toggle").click()
            wait(driver, "the tap to listen", lambda d: "listening" in d.find_element(By.ID, "tap-state").text)
            send(args.udp_port, bytes.fromhex("0100dc01db"))
            wait(driver, "the tapped record", lambda d: any(
                "sensor-1" in o.text and "22" in o.text for o in d.find_elements(By.CSS_SELECTOR, "#tap-list .outcome")))

            # 3. a datagram the handler throws on, then the device's failures.
            send(args.udp_port, bytes.fromhex("01ff"))
            row = driver.find_element(By.CSS_SELECTOR, "#devices tbody tr[data-id='d1']")
            row.click()
            wait(driver, "the failure under d1", lambda d: any(
                "short datagram" in f.text for f in d.find_elements(By.CSS_SELECTOR, "#device-failures .outcome.failed")))
            wait(driver, "the failure count in d1's row", lambda d: d.find_element(
                By.CSS_SELECTOR, "#devices tbody tr[data-id='d1'] td:nth-child(7)").text == "1")

            errors = [e for e in driver.get_log("browser") if e.get("level") == "SEVERE"]
            assert not errors, "the page logged errors: %r" % errors
            driver.save_screenshot(args.screenshot)
        finally:
            driver.quit()
    print("page checks passed")
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except AssertionError as e:
        print("page check failed: %s" % e, file=sys.stderr)
        sys.exit(1)

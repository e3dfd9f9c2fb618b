#!/usr/bin/env python3
"""Drives the operations page in a real browser (Debian's headless chromium through
chromium-driver) against a running brisklet, as an operator would use it:

  1. a datagram from a device makes its row appear in the devices table;
  2. with the live tap started, the next datagram shows its record in the tap pane;
  3. a datagram the handler fails on shows its failure under the device that sent it.

Sends its own datagrams to the driver's UDP port. Exits 0 when all hold, 1 with what failed;
writes a screenshot of the page to --screenshot.
"""
import argparse
import json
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


class Sensor:
    """One field device: every datagram from the same address and port, as a real one sends."""

    def __init__(self, port):
        self.port = port
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))

    def send(self, data):
        self.sock.sendto(data, ("127.0.0.1", self.port))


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
        sensor = Sensor(args.udp_port)
        try:
            driver.get(args.url)
            wait(driver, "the page's script to run", lambda d: "updated" in d.find_element(By.ID, "status").text)
            # What the browser's console says is part of the answer: a page error fails the test.
            # Configured devices are listed before they send anything, so one that never does shows.
            cell = "#devices tbody tr[data-id='dev-001'] td:nth-child(%d)"
            wait(driver, "dev-001 listed with no datagram yet",
                 lambda d: d.find_element(By.CSS_SELECTOR, cell % 5).text == "0")

            # 1. sensor 1 (custom id sensor-1, device dev-001) sends a reading.
            sensor.send(bytes.fromhex("0100d701e0"))
            wait(driver, "dev-001's row to count the datagram", lambda d: d.find_element(
                By.CSS_SELECTOR, cell % 5).text == "1" and d.find_element(By.CSS_SELECTOR, cell % 4).text != "")

            # 2. the live tap shows the next datagram's record.
            driver.find_element(By.ID, "tap-toggle").click()
            wait(driver, "the tap to listen", lambda d: "listening" in d.find_element(By.ID, "tap-state").text)
            sensor.send(bytes.fromhex("0100dc01db"))
            wait(driver, "the tapped record", lambda d: any(
                "sensor-1" in o.text and "22" in o.text for o in d.find_elements(By.CSS_SELECTOR, "#tap-list .outcome")))

            # The tapped datagram copies as a case of the script tester: its own JSON, whole.
            outcome = next(o for o in driver.find_elements(By.CSS_SELECTOR, "#tap-list .outcome") if "sensor-1" in o.text)
            button = outcome.find_element(By.CSS_SELECTOR, "button.copy")
            button.click()
            copied = wait(driver, "the copied case", lambda d: button.get_attribute("data-copied"))
            case = json.loads(copied)
            assert case.get("data") == "01 00 dc 01 db" and case.get("records"), "copied: %r" % case

            # 3. a datagram the handler throws on, then the device's failures.
            sensor.send(bytes.fromhex("01ff"))
            row = driver.find_element(By.CSS_SELECTOR, "#devices tbody tr[data-id='dev-001']")
            row.click()
            wait(driver, "the failure under dev-001", lambda d: any(
                "short datagram" in f.text for f in d.find_elements(By.CSS_SELECTOR, "#device-failures .outcome.failed")))
            wait(driver, "the failure count in dev-001's row",
                 lambda d: d.find_element(By.CSS_SELECTOR, cell % 7).text == "1")

            errors = [e for e in driver.get_log("browser") if e.get("level") == "SEVERE"]
            assert not errors, "the page logged errors: %r" % errors
            driver.save_screenshot(args.screenshot)
        except AssertionError:
            # What the page showed when it failed, for the one who reads the test's output.
            driver.save_screenshot(args.screenshot + ".failed.png")
            print("status: " + driver.find_element(By.ID, "status").text, file=sys.stderr)
            print("browser log: %r" % driver.get_log("browser"), file=sys.stderr)
            raise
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

#!/usr/bin/python3
"""The console page in a real headless Chromium, with a real orvd behind it.

Starts orvd and `orvctl console` on free loopback ports in a temporary
directory, then drives the page as an operator would: start a module through
the form, see its row, kill it with the row's button, see the row go, each
within a few seconds although another target accepts connections and never
answers (that one says since when it has not); a third target where nothing
listens shows as unreachable in its own section. The subsystem path holds a
byte that is not UTF-8. A script that exits at once stays listed, looks
unlike the running one (its state badge says "exited 3"), its Output button
shows what it wrote (standard error set apart, a character split between two
reads whole), the start-up process's Output button what it wrote, and its
button,
Remove, takes it off the list by forgetting it (pid and start time), never by
a kill; the section's Remove ended forgets every ended script and leaves the
running one; the daemon's header names its version. The
token leaves the address bar once the page has loaded. Saves a screenshot of the page with the row shown. Everything started here is stopped
here, by pid. Run with Debian's /usr/bin/python3 (python3-selenium).
"""

import argparse
import os
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

# Generous: under the sanitizers orvctl and orvd run several times slower.
WAIT_S = 60
# A healthy daemon's change shows within this, whatever the silent target does
# (the console asks it with --timeout 30).
CHANGE_S = 5
# Not UTF-8: the page shows U+FFFD in its place.
SUBSYSTEM = b"sub\xe9"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, process, deadline):
    while time.monotonic() < deadline:
        if process.poll() is not None:
            raise RuntimeError(f"exited with {process.returncode} before listening")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on port {port}")


def first_line(process, deadline):
    """The first line of the process's stdout, read without blocking past deadline."""
    line = b""
    fd = process.stdout.fileno()
    while not line.endswith(b"\n"):
        remaining = deadline - time.monotonic()
        if remaining <= 0 or process.poll() is not None:
            raise RuntimeError(f"no URL line from orvctl console (got {line!r})")
        ready, _, _ = select.select([fd], [], [], remaining)
        if ready:
            chunk = os.read(fd, 1)
            if not chunk:
                raise RuntimeError("orvctl console closed its output")
            line += chunk
    return line.decode().strip()


def stop(process, name):
    """SIGTERM, then the exit status; SIGKILL if it does not end in time."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
    try:
        return process.wait(timeout=WAIT_S)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
        raise RuntimeError(f"{name} did not stop on SIGTERM")


def make_setup(orvd, root):
    subprocess.run([orvd, "-g"], cwd=root, check=True, stdout=subprocess.DEVNULL,
                   stdin=subprocess.DEVNULL, timeout=WAIT_S)
    os.chmod(os.path.join(root, "private_key.pem"), 0o600)
    # fail's e-acute is split between two writes, and so between two reads.
    for module, body in ((b"_init", "echo init says hi\n"), (b"job", "exec sleep 300\n"),
                         (b"fail", "echo failing\necho the reason >&2\nprintf 'caf\\303'\n"
                                   "sleep 0.3\nprintf '\\251 ok\\n'\nexit 3\n")):
        os.makedirs(os.path.join(root.encode(), SUBSYSTEM, module))
        script = os.path.join(root.encode(), SUBSYSTEM, module, b"_run.sh")
        with open(script, "w") as f:
            f.write("#!/bin/bash\n" + body)
        os.chmod(script, 0o755)


def browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                 "--no-first-run", "--disable-background-networking", "--disable-sync",
                 "--disable-component-update", "--disable-extensions",
                 "--window-size=1100,900", f"--user-data-dir={profile}",
                 # Loopback only: any other name resolves to nothing.
                 "--host-resolver-rules=MAP * ~NOTFOUND , EXCLUDE 127.0.0.1"):
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_page_load_timeout(WAIT_S)
    return driver


def task_rows(section, module):
    return [row for row in section.find_elements(By.CSS_SELECTOR, "table.tasks tr[data-pid]")
            if row.find_elements(By.TAG_NAME, "td")[1].text == module]


def cell(row, name):
    return row.find_element(By.CSS_SELECTOR, f"td.{name}")


def status(driver, daemon):
    return driver.find_element(By.CSS_SELECTOR, f"section[data-daemon='{daemon}'] .status").text


def drive(driver, url, targets, screenshot, orvctl):
    silent, live, down = targets
    # A row redrawn between finding and reading it is looked up again.
    wait = WebDriverWait(driver, WAIT_S, poll_frequency=0.1,
                         ignored_exceptions=[StaleElementReferenceException])
    driver.get(url)
    wait.until(lambda d: d.find_elements(By.CSS_SELECTOR, "section.daemon table.tasks td"))
    assert "token" not in driver.current_url, driver.current_url
    order = [s.get_attribute("data-daemon")
             for s in driver.find_elements(By.CSS_SELECTOR, "section.daemon")]
    assert order == list(targets), order
    section = driver.find_element(By.CSS_SELECTOR, f"section[data-daemon='{live}']")
    init = wait.until(lambda d: [c for c in section.find_elements(By.CSS_SELECTOR, "table.procs td")
                                 if "_init/_run.sh" in c.text])
    assert "sub\ufffd/_init" in init[0].text, init[0].text
    # The daemon that is down says so in its own section, the silent one
    # since when it has not answered.
    wait.until(lambda d: status(d, down).startswith("unreachable: "))
    wait.until(lambda d: status(d, silent).startswith("no answer since "))

    section.find_element(By.CSS_SELECTOR, "input[name=module]").send_keys("job")
    start = section.find_element(By.XPATH, ".//button[text()='Start']")
    clicked = time.monotonic()
    start.click()
    rows = WebDriverWait(driver, CHANGE_S, poll_frequency=0.05).until(
        lambda d: task_rows(section, "job"))
    print(f"started script shown after {time.monotonic() - clicked:.2f} s")
    pid = int(rows[0].get_attribute("data-pid"))
    assert "job/_run.sh" in rows[0].text, rows[0].text
    wait.until(lambda d: "start: OK" in section.find_element(By.CSS_SELECTOR, ".message").text)
    wait.until(lambda d: start.is_enabled())

    # A script that has ended stays listed until removed, and looks it.
    module = section.find_element(By.CSS_SELECTOR, "input[name=module]")
    module.clear()
    module.send_keys("fail")
    start.click()
    failed = wait.until(lambda d: task_rows(section, "fail"))
    failed_pid = int(failed[0].get_attribute("data-pid"))
    wait.until(lambda d: start.is_enabled())
    since = r"\d+[smhd](\d+[smh])?"

    def look(row_pid):
        row = section.find_element(By.CSS_SELECTOR, f"table.tasks tr[data-pid='{row_pid}']")
        badge = cell(row, "state").find_element(By.CSS_SELECTOR, ".badge")
        return {"state": badge.text, "row": row.get_attribute("class"),
                "badge": badge.get_attribute("class"),
                "color": badge.value_of_css_property("color"), "since": cell(row, "since").text,
                "button": row.find_element(By.CSS_SELECTOR, "td.act button:last-of-type").text}
    # The row can be redrawn between finding and clicking; look it up afresh.
    def clicker(row_pid, label):
        def click(d):
            try:
                row = section.find_element(By.CSS_SELECTOR, f"table.tasks tr[data-pid='{row_pid}']")
                row.find_element(By.XPATH, f".//button[text()='{label}']").click()
                return True
            except Exception:  # stale element: try again on the next poll
                return False
        return click
    ended = wait.until(lambda d: (lambda l: l["state"] == "exited 3" and l)(look(failed_pid)))
    running = wait.until(lambda d: (lambda l: re.fullmatch(since, l["since"]) and l)(look(pid)))
    assert running["state"] == "running" and running["button"] == "Kill", running
    assert ended["button"] == "Remove" and re.fullmatch(since, ended["since"]), ended
    assert all(running[k] != ended[k] for k in ("row", "badge", "color")), (running, ended)
    # What the ended script wrote, both streams, standard error set apart.
    wait.until(clicker(failed_pid, "Output"))
    panel = section.find_element(By.CSS_SELECTOR, ".output")
    wait.until(lambda d: "its output has ended" in panel.find_element(By.CSS_SELECTOR, ".note").text)
    shown = panel.find_element(By.TAG_NAME, "pre").text
    assert "failing" in shown and "the reason" in shown, shown
    # Whole, whatever the other stream's line came between the two reads.
    assert "\u00e9 ok" in shown and "\ufffd" not in shown, shown
    assert panel.find_element(By.CSS_SELECTOR, "pre .stderr").text == "the reason", shown
    # The start-up process's output, from its own row.
    section.find_element(By.CSS_SELECTOR, "table.procs button.show-output").click()
    wait.until(lambda d: "init says hi" in panel.find_element(By.TAG_NAME, "pre").text)
    assert "(start-up)" in panel.find_element(By.CSS_SELECTOR, "h4").text
    about = section.find_element(By.CSS_SELECTOR, "h2 .about").text
    assert re.fullmatch(r"orvd \S+ \u00b7 up \d+[smhd](\d+[smh])?", about), about
    driver.save_screenshot(screenshot)

    wait.until(clicker(failed_pid, "Remove"))
    wait.until(lambda d: not d.find_elements(By.CSS_SELECTOR, f"tr[data-pid='{failed_pid}']"))
    assert task_rows(section, "job"), "Remove took another row along"
    wait.until(lambda d: start.is_enabled())

    # Remove ended forgets every ended row at once, and only those.
    for _ in range(2):
        start.click()  # the module field still says "fail"
        wait.until(lambda d: start.is_enabled())
    wait.until(lambda d: len([r for r in task_rows(section, "fail")
                              if "ended" in r.get_attribute("class")]) == 2)
    section.find_element(By.XPATH, ".//button[text()='Remove ended']").click()
    wait.until(lambda d: not task_rows(section, "fail"))
    assert task_rows(section, "job"), "Remove ended took the running script along"
    wait.until(lambda d: "prune: OK (removed 2)"
               in section.find_element(By.CSS_SELECTOR, ".message").text)
    wait.until(lambda d: start.is_enabled())

    wait.until(clicker(pid, "Kill"))
    clicked = time.monotonic()
    WebDriverWait(driver, CHANGE_S, poll_frequency=0.05).until(
        lambda d: not d.find_elements(By.CSS_SELECTOR, f"tr[data-pid='{pid}']"))
    print(f"killed script gone after {time.monotonic() - clicked:.2f} s")
    deadline = time.monotonic() + WAIT_S
    while os.path.exists(f"/proc/{pid}") and time.monotonic() < deadline:
        time.sleep(0.05)
    assert not os.path.exists(f"/proc/{pid}"), f"script {pid} still runs after Kill"

    # A chain of restarts shows on its latest child: the wait, and a Stop
    # that ends the chain by its id; one that reached its start limit, that
    # it gave up.
    orvctl("start", "--restart=on-failure", "--restart-delay", "1m", "fail")
    orvctl("start", "--restart=on-failure", "--restart-delay", "0", "--start-limit", "1/1m",
           "fail")

    def chain_badges():
        return [b.text for b in section.find_elements(By.CSS_SELECTOR, "table.tasks .badge.chain")]
    wait.until(lambda d: any(re.fullmatch(r"chain \d+: restart in (59|60)s|chain \d+: restart in 1m",
                                          t) for t in chain_badges()))
    wait.until(lambda d: any(t.endswith(": gave up") for t in chain_badges()))
    # The waiting chain's row: Stop, and no Remove that would hide the chain.
    stop_row = section.find_element(By.XPATH, "//button[contains(@class, 'stop-chain')]/ancestor::tr")
    assert "Remove" not in [b.text for b in stop_row.find_elements(By.TAG_NAME, "button")]
    gave_up = section.find_element(By.CSS_SELECTOR, "table.tasks .badge.chain.gave-up")
    assert gave_up.value_of_css_property("color") == ended["color"], gave_up.text
    wait.until(lambda d: [b.click() or True for b in
                          section.find_elements(By.CSS_SELECTOR, "button.stop-chain")][:1])
    wait.until(lambda d: any(t.endswith(": stopped") for t in chain_badges()))
    assert not section.find_elements(By.CSS_SELECTOR, "button.stop-chain")
    wait.until(lambda d: start.is_enabled())

    # A phone-width window: the page reflows instead of scrolling sideways.
    driver.set_window_size(390, 844)
    overflow = driver.execute_script(
        "return document.documentElement.scrollWidth - document.documentElement.clientWidth")
    assert overflow <= 0, f"page is {overflow}px wider than a phone screen"
    driver.save_screenshot(screenshot.replace(".png", "-phone.png"))

    # The page's own script and style must pass its Content-Security-Policy.
    # The browser's request for a favicon is refused (no token) and is fine.
    problems = [entry["message"] for entry in driver.get_log("browser")
                if entry["level"] == "SEVERE" and "favicon" not in entry["message"]]
    assert not problems, problems
    return failed_pid


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--orvd", required=True)
    parser.add_argument("--orvctl", required=True)
    parser.add_argument("--screenshot", required=True)
    args = parser.parse_args()
    # The programs run in a temporary directory: resolve the paths first.
    args.orvd, args.orvctl = os.path.abspath(args.orvd), os.path.abspath(args.orvctl)

    started = []
    driver = None
    # The silent target accepts connections (into its backlog), never answers.
    with tempfile.TemporaryDirectory(prefix="orv-console-") as root, \
            socket.socket() as silent_socket:
        silent_socket.bind(("127.0.0.1", 0))
        silent_socket.listen(64)
        try:
            make_setup(args.orvd, root)
            port = free_port()
            daemon = subprocess.Popen(
                [args.orvd, "-a", "127.0.0.1", "-p", str(port), "-s", SUBSYSTEM, "-k",
                 "public_key.pem"], cwd=root, stdin=subprocess.DEVNULL,
                stdout=open(os.path.join(root, "orvd.out"), "w"), stderr=subprocess.STDOUT)
            started.append(("orvd", daemon))
            wait_listening(port, daemon, time.monotonic() + WAIT_S)

            console_err = os.path.join(root, "console.err")
            targets = (f"127.0.0.1:{silent_socket.getsockname()[1]}", f"127.0.0.1:{port}",
                       f"127.0.0.1:{free_port()}")
            hosts = [arg for target in targets for arg in ("-H", target)]
            console = subprocess.Popen(
                [args.orvctl, "-k", "private_key.pem", "--timeout", "30", *hosts, "console",
                 "--listen", "127.0.0.1:0"], cwd=root, stdin=subprocess.DEVNULL,
                stdout=subprocess.PIPE, stderr=open(console_err, "w"))
            started.append(("orvctl console", console))
            url = first_line(console, time.monotonic() + WAIT_S)
            assert url.startswith("http://127.0.0.1:") and "?token=" in url, url
            token = url.split("?token=", 1)[1]

            driver = browser(os.path.join(root, "profile"))
            def orvctl(*command):
                subprocess.run([args.orvctl, "-k", "private_key.pem", "-H", f"127.0.0.1:{port}",
                                *command], cwd=root, check=True, stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, timeout=WAIT_S)
            removed_pid = drive(driver, url, targets, args.screenshot, orvctl)
            driver.quit()
            driver = None

            # orvctl ends on SIGTERM as every orvctl command does (by the signal,
            # or with 128 + 15 after ending ssh helpers); orvd stops with 0.
            status = stop(console, "orvctl console")
            assert status in (-signal.SIGTERM, 128 + signal.SIGTERM), f"orvctl ended with {status}"
            status = stop(daemon, "orvd")
            assert status == 0, f"orvd ended with status {status}"
            with open(console_err) as f:
                log = f.read()
            assert token not in log, "the access token appears in the console's log"
            assert "console: start job on 127.0.0.1:" in log, log
            # Remove forgot the ended script by its identity; nothing killed its pid.
            assert f"console: forget {removed_pid} started " in log, log
            assert f"console: kill {removed_pid} " not in log, log
            assert "console: prune on 127.0.0.1:" in log, log
            assert re.search(r"console: kill chain \d+ on 127\.0\.0\.1:\d+: OK", log), log
            print(f"ok: screenshot in {args.screenshot}")
            return 0
        finally:
            if driver is not None:
                driver.quit()
            for name, process in reversed(started):
                if process.poll() is None:
                    process.kill()
                    process.wait()


if __name__ == "__main__":
    sys.exit(main())

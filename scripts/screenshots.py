#!/usr/bin/env python3
"""Pictures of the real window for the documentation.

Starts corvandel-desktop under a virtual display (xvfb-run) through
WebKitWebDriver, with a private home, a small fixture project and the fake
agents of tests/fixtures/chat on PATH, drives it as a user would and writes
PNGs of Home, a chat, the terminal panel, the Board, Automations,
Connections and Usage analytics, in the dark and the light theme, to
docs/images/. The Board's tasks are run by the real dot worker, with the
stand-ins of tests/fixtures/dot as dot's brain and agent.

    scripts/screenshots.py [--build build] [--out docs/images] [--limit 180]

Every wait for the window has a limit (--limit seconds); one that runs out
names what it waited for, closes the window and ends with status 1.

Needs a build with corvandel-desktop and corvandel (the local engine), and
xvfb-run and WebKitWebDriver (scripts/setup-debian.sh installs both).
"""
import argparse
import base64
import json
import random
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WIDTH, HEIGHT = 1440, 900
# Seconds a wait for the window may take; a loaded two-core machine needs
# minutes for the first page.
LIMIT = 180.0
# Seconds the window and its helpers get to end once the route is over or
# stuck, before they are killed; a page that crashed answers nothing.
ENDING = 30.0


class Stuck(Exception):
    """The window did not do what the route needs: what it waited for, or
    the driver's refusal."""


def free_port():
    # Outside the kernel's ephemeral range, where another program's outgoing
    # connection could take the port between this check and its use.
    with open("/proc/sys/net/ipv4/ip_local_port_range") as ranges:
        low, high = (int(value) for value in ranges.read().split())
    first, count = (10000, low - 10000) if low > 12000 else (high + 1, 65536 - high - 1)
    start = random.randrange(count)
    for step in range(count):
        port = first + (start + step) % count
        with socket.socket() as probe:
            try:
                probe.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port
    raise RuntimeError("no free port outside the ephemeral range")


def git(folder, *args):
    subprocess.run(["git", "-C", folder, *args], check=True, stdout=subprocess.DEVNULL,
                   env={**os.environ, "GIT_AUTHOR_NAME": "Ada", "GIT_AUTHOR_EMAIL": "ada@example.com",
                        "GIT_COMMITTER_NAME": "Ada", "GIT_COMMITTER_EMAIL": "ada@example.com"})


def write(path, text, mode=None):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as out:
        out.write(text)
    if mode is not None:
        os.chmod(path, mode)


def fixture_project(folder):
    write(os.path.join(folder, "README.md"), "# Acme shop\n\nThe web shop of Acme, a Flask app.\n")
    write(os.path.join(folder, "AGENTS.md"), "Run `make test` before you commit.\n")
    write(os.path.join(folder, "shop", "__init__.py"), "")
    write(os.path.join(folder, "shop", "app.py"), "from flask import Flask\n\napp = Flask(__name__)\n")
    write(os.path.join(folder, "shop", "prices.py"),
          "def total(prices):\n    return round(sum(prices), 2)\n")
    write(os.path.join(folder, "tests", "test_prices.py"),
          "import unittest\n\nfrom shop.prices import total\n\n\n"
          "class Total(unittest.TestCase):\n    def test_rounds_to_cents(self):\n"
          "        self.assertEqual(total([0.1, 0.2]), 0.3)\n")
    write(os.path.join(folder, "Makefile"), "test:\n\tpython3 -m unittest -q tests/test_prices.py\n")
    git(folder, "init", "-q", "-b", "main")
    git(folder, "add", "-A")
    git(folder, "commit", "-q", "-m", "The shop's first page")
    # What the fake chat agent reads and leaves in the project stays out of
    # its changes.
    with open(os.path.join(folder, ".git", "info", "exclude"), "a") as exclude:
        exclude.write("scenario\nrecord/\n__pycache__/\n")
    write(os.path.join(folder, "scenario"), "answer\n")


def usage_logs(home, project):
    """A few Claude Code sessions in its own log format, for Usage analytics."""
    folder = "".join(c if c.isascii() and c.isalnum() else "-" for c in project)
    store = os.path.join(home, ".claude", "projects", folder)
    sessions = [("s-1", "claude-sonnet-4-5", 182000, 9100, "2025-07-01T09:12:00.000Z"),
                ("s-2", "claude-opus-4-1", 64000, 5200, "2025-07-02T14:40:00.000Z"),
                ("s-3", "claude-sonnet-4-5", 241000, 15800, "2025-07-03T16:05:00.000Z")]
    for session, model, tokens_in, tokens_out, when in sessions:
        envelope = {"sessionId": session, "cwd": project, "parentUuid": None, "isSidechain": False,
                    "userType": "external", "timestamp": when}
        records = [dict(envelope, type="user", uuid=session + "u", message={"role": "user", "content": "hi"}),
                   dict(envelope, type="assistant", uuid=session + "a",
                        message={"id": "msg_" + session, "role": "assistant", "model": model,
                                 "usage": {"input_tokens": tokens_in, "output_tokens": tokens_out,
                                           "cache_read_input_tokens": tokens_in * 3}})]
        write(os.path.join(store, session + ".jsonl"), "".join(json.dumps(one) + "\n" for one in records))


# The Board's tasks, and words of their title by which dot's stand-in
# agent knows what to do in the task's worktree: the cart is done, the
# checkout breaks the tests, the search box works until the tour ends.
TASKS = [("Add a cart page to the shop", "cart page"),
         ("Round the checkout total to whole cents", "whole cents"),
         ("Add a search box to the product list", "search box"),
         ("Describe the deploy steps in the README", None),
         ("Show prices in the visitor's currency", None)]
WORK = """case "$*" in
  *"cart page"*) printf 'def items(session):\\n    return session.get("cart", [])\\n' > shop/cart.py ;;
  *"whole cents"*) printf 'def total(prices):\\n    return int(sum(prices))\\n' > shop/prices.py ;;
  *"search box"*) while [ ! -f "$dir/release" ]; do sleep 0.2; done ;;
esac
"""


def dot_stand_ins(temp, project):
    """tests/fixtures/dot's stand-in as `claude` first on PATH, for dot's
    brain and agent; the brain plans each task with its own title."""
    fakes, seen = os.path.join(temp, "dot-fakes"), os.path.join(temp, "dot-seen")
    os.makedirs(fakes)
    os.makedirs(seen)
    shutil.copy(os.path.join(ROOT, "tests", "fixtures", "dot", "fake_agent"), os.path.join(fakes, "claude"))
    plan = {"project": project, "agent": "claude", "prompt": "TITLE", "done_when": "make test passes",
            "test_command": "make test", "kind": "implementation"}
    answer = {"type": "result", "subtype": "success", "is_error": False, "result": json.dumps(plan),
              "usage": {"input_tokens": 100, "output_tokens": 20}, "total_cost_usd": 0.0015}
    template = json.dumps(answer).replace("'", "'\\''")
    brain = "if [ \"$kind\" = plan ]; then\n  title=other\n  ask=${prompt##*Task from the user:}\n"
    for title, word in TASKS:
        if word:
            brain += "  case \"$ask\" in *\"%s\"*) title=%s ;; esac\n" % (word, json.dumps(title))
    brain += ("  printf '%%s\\n' '%s' | sed \"s/TITLE/$title/\"\n  exit 0\nfi\n" % template)
    write(os.path.join(seen, "brain.sh"), brain)
    facts = dict(answer, result=json.dumps({"facts": []}))
    write(os.path.join(seen, "answer.facts"), json.dumps(facts) + "\n")
    write(os.path.join(seen, "work.sh"), WORK)
    return fakes, seen


class Window:
    """corvandel-desktop under WebKitWebDriver, with one session open."""

    def __init__(self, binary, env, project, cwd, log):
        self.port = free_port()
        self.app = None
        # The window inherits the driver's standard error: its log, and
        # WebKit's words when its web process ends.
        self.log = log
        with open(log, "wb") as errors:
            # The fake agents leave their records in the folder they start in.
            self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=env, cwd=cwd,
                                           stdin=subprocess.DEVNULL, stdout=errors, stderr=errors)
        try:
            self.open(binary, project)
        except BaseException:
            self.driver.terminate()
            self.driver.wait()
            raise

    def open(self, binary, project):
        self.until(self.answers, "WebKitWebDriver to answer on port %d" % self.port)
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": binary, "args": ["--project", project, "--automation"]}}}}
        self.session = "/session/" + self.http("POST", "/session", caps)["value"]["sessionId"]
        self.app = next(iter(children(self.driver.pid)), None)
        self.command("POST", "/timeouts", {"script": None})
        self.command("POST", "/window/rect", {"width": WIDTH, "height": HEIGHT})

    def answers(self):
        if self.driver.poll() is not None:
            raise Stuck("WebKitWebDriver ended before it answered")
        try:
            self.http("GET", "/status")
            return True
        except OSError:
            return False

    @staticmethod
    def until(holds, what, limit=None):
        """Asks `holds` again until it is true, at most `limit` (LIMIT)
        seconds."""
        limit = LIMIT if limit is None else limit
        end = time.monotonic() + limit
        while not holds():
            if time.monotonic() > end:
                raise Stuck("waited %d s for %s" % (limit, what))
            time.sleep(0.1)

    def http(self, method, path, body=None, limit=None):
        limit = LIMIT + 60 if limit is None else limit
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=limit) as reply:
                return json.loads(reply.read() or b"null")
        except urllib.error.HTTPError as refused:
            answer = json.loads(refused.read() or b"null") or {}
            value = answer.get("value") or {}
            message = value.get("message") or value.get("error") or refused.reason
            raise Stuck("WebKitWebDriver refused %s %s: %s" % (method, path, message)) from None
        except (TimeoutError, urllib.error.URLError) as failed:
            if not isinstance(getattr(failed, "reason", failed), TimeoutError):
                raise
            raise Stuck("WebKitWebDriver did not answer %s %s in %d s" % (method, path, limit)) from None

    def command(self, method, path, body=None, limit=None):
        return self.http(method, self.session + path, body, limit)

    def run(self, script, *args, limit=None):
        return self.command("POST", "/execute/sync", {"script": script, "args": list(args)}, limit)["value"]

    def wait(self, condition, what, *args):
        """Waits until the condition holds in the page, at most LIMIT
        seconds; then fails naming `what`, with the page's alerts."""
        script = """
          const args = [...arguments];
          const done = args.pop();
          const holds = () => %s;
          if (holds()) return done(true);
          const observer = new MutationObserver(() => {
            if (holds()) { observer.disconnect(); done(true); }
          });
          observer.observe(document.body, { childList: true, subtree: true, characterData: true, attributes: true });
          setTimeout(() => { observer.disconnect(); done(holds()); }, %d);
        """ % (condition, int(LIMIT * 1000))
        if self.command("POST", "/execute/async", {"script": script, "args": list(args)})["value"] is not True:
            alerts = self.run("return [...document.querySelectorAll('[role=alert]')]"
                              ".map((a) => a.textContent.trim()).filter((t) => t !== '');")
            raise Stuck("waited %d s for %s (%s)%s" % (LIMIT, what, condition,
                                                      "; the page says: " + " | ".join(alerts) if alerts else ""))

    def click(self, selector, text=None):
        self.wait("[...document.querySelectorAll(args[0])].some((e) => args[1] === null || e.textContent === args[1])",
                  "%s%s to click" % (selector, "" if text is None else " reading " + json.dumps(text)),
                  selector, text)
        self.run("const [s, t] = arguments;"
                 "[...document.querySelectorAll(s)].find((e) => t === null || e.textContent === t).click();",
                 selector, text)

    def settled(self):
        """Two frames drawn, or the limit passed."""
        script = ("const done = arguments[0]; setTimeout(() => done(false), %d);"
                  "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));" % int(LIMIT * 1000))
        if self.command("POST", "/execute/async", {"script": script, "args": []})["value"] is not True:
            raise Stuck("waited %d s for the window to draw a frame" % LIMIT)

    def shoot(self, path, settle=True, limit=None):
        if settle:
            self.settled()
            time.sleep(0.3)
        png = base64.b64decode(self.command("GET", "/screenshot", limit=limit)["value"])
        with open(path, "wb") as out:
            out.write(png)
        print("wrote", os.path.relpath(path, ROOT), flush=True)

    def quit(self):
        """Quits through the page, then ends the driver. A window whose page
        does not take the quit (a page that crashed takes the driver's
        session with it) is asked by SIGTERM; one that does not end in time
        is killed."""
        try:
            self.run("setTimeout(() => window.__corvandel.invoke('quit_app'), 50); return true;", limit=ENDING)
            asked = True
        except (OSError, Stuck) as refused:
            print("the page did not take the quit (%s); ending the window by signal" % refused, file=sys.stderr)
            asked = False
        try:
            if self.app is not None:
                if not asked:
                    send(self.app, signal.SIGTERM)
                self.until(lambda: ended(self.app), "the window to quit", None if asked else ENDING)
        except Stuck as stuck:
            print(stuck, "; killing it", file=sys.stderr)
            send(self.app, signal.SIGKILL)
        finally:
            end_process(self.driver)


def children(pid):
    found = []
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/children") as listed:
            found += [int(child) for child in listed.read().split()]
    return found


def descendants(pid):
    """The processes under `pid`, each with its name and state."""
    found = []
    try:
        listed = children(pid)
    except OSError:
        return found
    for child in listed:
        try:
            with open(f"/proc/{child}/stat") as stat:
                head, tail = stat.read().rsplit(")", 1)
            found.append("%s %d (%s)" % (head.split("(", 1)[1], child, tail.split()[0]))
        except OSError:
            continue
        found += descendants(child)
    return found


def tail(path, lines):
    try:
        with open(path, errors="replace") as text:
            return text.read().splitlines()[-lines:]
    except OSError:
        return []


def send(pid, number):
    """Signals a process that may have ended already."""
    try:
        os.kill(pid, number)
    except ProcessLookupError:
        pass


def end_process(child):
    child.terminate()
    try:
        child.wait(ENDING)
    except subprocess.TimeoutExpired:
        child.kill()
        child.wait()


def ended(pid):
    """Gone, or a zombie its parent has not reaped yet."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
    except OSError:
        return True


def chord(key, shift=False):
    return ("window.dispatchEvent(new KeyboardEvent('keydown', { key: %s, ctrlKey: true, shiftKey: %s,"
            " bubbles: true, cancelable: true }));" % (json.dumps(key), "true" if shift else "false"))


def fill(window, selector, text, event="input"):
    window.run("const [s, t, e] = arguments; const field = document.querySelector(s);"
               "field.value = t; field.dispatchEvent(new Event(e, { bubbles: true }));", selector, text, event)


def open_settings(window, category):
    window.click(".sidebar-foot button")
    window.click(".settings-nav [data-category=%s]" % category)
    window.wait("document.querySelector('.settings-content .page-title')?.textContent !== ''",
                "the settings page %s" % category)


def close_settings(window):
    window.run("document.querySelector('.settings-header button').click();")


def in_column(column, inner=""):
    return "document.querySelectorAll(\"[data-column='%s'] [data-task]%s\").length" % (column, inner)


def board(window, first):
    """The Board: two tasks to do, one running, one done and one failed,
    created and run through its own form and buttons."""
    window.click("[data-view=board]")
    if first:
        for title, _ in reversed(TASKS):
            window.wait("document.querySelector('.board form [type=submit]')?.disabled === false",
                        "the Board's form to take a task")
            fill(window, ".board .task-title", title)
            fill(window, ".board select[aria-label=Agent]", "claude", "change")
            window.run("document.querySelector('.board form').requestSubmit();")
            window.wait("[...document.querySelectorAll('.board [data-task] .link-button')]"
                        ".some((l) => l.textContent === args[0])", "the task %s on the Board" % json.dumps(title),
                        title)
        fill(window, ".board select[aria-label=Agent]", "", "change")
        for (title, _), ends in zip(TASKS[:3], ("Done", "Failed", "Running")):
            window.click(".board [data-column='To do'] .link-button", title)
            window.click(".board .task-detail [data-run]")
            window.wait("[...document.querySelectorAll(\"[data-column='%s'] .link-button\")]"
                        ".some((l) => l.textContent === args[0])" % ends,
                        "the task %s in the column %s" % (json.dumps(title), ends), title)
    window.click(".board [data-column=Failed] .link-button", TASKS[1][0])
    window.wait("%s === 2 && %s === 1 && %s === 1 && %s === 1 && document.querySelector('.task-detail .task-report') !== null"
                % (in_column("To do"), in_column("Running"), in_column("Done"), in_column("Failed", " .task-reason")),
                "two tasks to do, one running, one done and one failed with its reason, and the failed one opened")


def tour(window, out, theme, first):
    shot = lambda name: window.shoot(os.path.join(out, f"{name}-{theme}.png"))
    window.run("localStorage.setItem('corvandel.simple.settings', JSON.stringify(arguments[0]));",
               {"theme": theme, "advancedMode": True, "launch": "home", "views": {"board": True}})
    window.run("localStorage.setItem('corvandel.simple.terminal', JSON.stringify({ webgl: false }));")
    window.command("POST", "/refresh", {})
    window.command("POST", "/timeouts", {"script": None})

    # Home, once the agents and the project's chats are read.
    window.wait("document.querySelector('[data-new-chat=opencode]') !== null"
                " && document.querySelector('.sidebar-project[aria-current=\"true\"]') !== null"
                " && document.querySelector('.home-tasks .progress') === null",
                "Home with the agents and the open project")
    shot("home")

    # A chat with the fake OpenCode, started from Home: its tool calls, the
    # file it wrote and its answer in Markdown.
    if first:
        window.click("[data-new-chat=opencode]")
        window.wait("document.querySelector('.chat-pane textarea[aria-label=Message]') !== null", "the chat's message box")
        fill(window, ".chat-pane textarea[aria-label=Message]", "Add a cart page to the shop")
        window.run("document.querySelector('.chat-pane .chat-composer').requestSubmit();")
    else:
        window.click(".sidebar-chat")
    window.wait("document.querySelector('.chat-item.text h2')?.textContent === 'Cart page added'"
                " && document.querySelector('.chat-item.text pre span') !== null"
                " && document.querySelectorAll('.chat-item.tool [data-state=done]').length === 3"
                " && document.querySelector('.chat-item.changes') !== null"
                " && document.querySelector('.chat-item.running') === null",
                "the chat's answer in Markdown with its code coloured, three finished tool rows and the changed file")
    shot("chat")

    # The terminal panel beside the chat.
    window.run(chord("j"))
    window.wait("[...document.querySelectorAll('.xterm-rows > div')].some((r) => r.textContent.trim() !== '')",
                "the terminal's prompt")
    window.run("document.querySelector('.xterm-helper-textarea').dispatchEvent(new InputEvent('input',"
               " { data: arguments[0], inputType: 'insertText', bubbles: true }));", "git log --oneline --stat\r")
    window.wait("[...document.querySelectorAll('.xterm-rows > div')].map((r) => r.textContent).join('').includes('first page')",
                "git log's output in the terminal")
    shot("terminal")
    window.run(chord("j"))

    board(window, first)
    shot("board")

    # Automations, with one command automation saved and run by hand.
    open_settings(window, "automations")
    window.wait("document.querySelector('.automation-scheduler') !== null", "the automation scheduler's state")
    if first:
        window.click(".settings-content button", "New automation")
        fill(window, "[aria-label=Name]", "Nightly tests")
        fill(window, "[aria-label=Program]", "/usr/bin/make")
        fill(window, "[aria-label=Arguments]", "test")
        fill(window, "[aria-label='Interval (minutes)']", "1440")
        window.click(".settings-content button", "Review")
        window.click(".settings-content button", "Save")
        window.wait("document.querySelector('.automation-row') !== null", "the saved automation")
        window.click(".settings-content button", "Run now")
        window.click(".settings-content button", "Start run")
    # The view reads the runs again when asked.
    window.until(lambda: window.run(
        "const run = document.querySelector('.automation-run button');"
        "if (run && run.textContent.endsWith('Finished')) return true;"
        "[...document.querySelectorAll('.settings-content button')].find((b) => b.textContent === 'Refresh')?.click();"
        "return false;"), "the automation's run to finish")
    window.run("document.querySelector('.automation-run button').click();")
    window.wait("[...document.querySelectorAll('.settings-content pre')].some((p) => p.textContent.includes('OK'))",
                "the run's output")
    shot("automations")

    # Connections, with one MCP server written into Claude Code's settings.
    open_settings(window, "connections")
    window.wait("document.querySelector('.connection-preset') !== null", "the connection presets")
    if first:
        window.click(".settings-content button", "New server")
        window.wait("document.querySelector('[aria-label=Command]') !== null", "the new server's form")
        fill(window, "[aria-label=Name]", "docs")
        fill(window, "[aria-label=Command]", "node")
        fill(window, "[aria-label=Arguments]", "server.js\n--stdio")
        window.run("document.querySelector('input[data-target=claude]').click();")
        window.click(".settings-content button", "Review plan")
        window.click(".settings-content button", "Apply")
        window.wait("document.querySelector('.connection-outcome') !== null", "the outcome of the apply")
    window.wait("[...document.querySelectorAll('.connection-server .hint')].some((h) => h.textContent === 'Claude Code')",
                "the server docs listed for Claude Code")
    window.run("document.querySelector('.settings-content .page-title').scrollIntoView({ block: 'start' });")
    shot("connections")

    # Usage analytics once the first list is read; the rescan imports the
    # fixture's sessions.
    open_settings(window, "analytics")
    window.wait("document.querySelector('.settings-content .progress') === null"
                " && document.querySelector('.settings-content table, .settings-content .empty-state') !== null",
                "the usage list")
    if first:
        window.click(".settings-content button", "Rescan agents' logs")
    window.wait("document.querySelector('.settings-content .progress') === null"
                " && [...document.querySelectorAll('.settings-content tbody tr')].filter((r) => r.textContent.toLowerCase().includes('claude')).length >= 4",
                "the imported sessions in the usage tables")
    shot("usage-analytics")
    close_settings(window)


def end_processes(home):
    """Ends what the window left running in its private home: the terminal
    daemon, the background scheduler, the local engine and dot's workers,
    and waits until they are gone."""
    mark = ("CORVANDEL_HOME=" + home).encode()
    left = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as environ:
                if mark in environ.read().split(b"\0"):
                    os.kill(int(entry), signal.SIGTERM)
                    left.append(int(entry))
        except OSError:
            pass
    try:
        Window.until(lambda: all(ended(pid) for pid in left), "the window's helpers to end", ENDING)
    except Stuck:
        for pid in left:
            send(pid, signal.SIGKILL)


def main():
    global LIMIT
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--out", default=os.path.join(ROOT, "docs", "images"))
    parser.add_argument("--limit", type=float, default=LIMIT, help="seconds each wait for the window may take")
    options = parser.parse_args()
    LIMIT = options.limit
    if "DISPLAY" not in os.environ:
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", f"-screen 0 {WIDTH}x{HEIGHT}x24",
                               sys.executable, os.path.abspath(__file__), *sys.argv[1:]])
    build = os.path.abspath(options.build)
    binary = os.path.join(build, "src", "corvandel-desktop")
    engine = os.path.join(build, "sidecar", "corvandel")
    os.makedirs(options.out, exist_ok=True)

    temp = tempfile.mkdtemp(prefix="corvandel-shots-")
    folders = {name: os.path.join(temp, name) for name in ("home", "data", "state", "cache", "config", "runtime")}
    for folder in folders.values():
        os.makedirs(folder, mode=0o700)
    project = os.path.join(temp, "acme-shop")
    corvandel_home = os.path.join(folders["home"], ".corvandel")
    fixture_project(project)
    # OpenCode keeps a saved key, as after its own sign-in.
    write(os.path.join(folders["data"], "opencode", "auth.json"), json.dumps({"anthropic": {"type": "api", "key": "sk-fake"}}))
    # dot commits its tasks' work as the user.
    write(os.path.join(folders["home"], ".gitconfig"), "[user]\n\tname = Ada\n\temail = ada@example.com\n")
    usage_logs(folders["home"], project)
    dot_fakes, dot_seen = dot_stand_ins(temp, project)
    # dot's claude first, the chat's fakes next, and the dot worker's
    # program, which the engine starts.
    path = [dot_fakes, os.path.join(ROOT, "tests", "fixtures", "chat"), os.path.dirname(binary),
            os.environ.get("PATH", "/usr/bin:/bin")]
    env = dict(os.environ, HOME=folders["home"], CORVANDEL_HOME=corvandel_home,
               XDG_DATA_HOME=folders["data"], XDG_STATE_HOME=folders["state"], XDG_CACHE_HOME=folders["cache"],
               XDG_CONFIG_HOME=folders["config"], XDG_RUNTIME_DIR=folders["runtime"], SHELL="/bin/bash",
               NO_AT_BRIDGE="1", CORVANDEL_CLI=engine, CORVANDEL_API_PORT=str(free_port()),
               DOT_FAKE_DIR=dot_seen, PATH=":".join(path))
    window = None
    started = time.monotonic()
    try:
        window = Window(binary, env, project, temp, os.path.join(temp, "window.log"))
        for number, theme in enumerate(("dark", "light")):
            tour(window, options.out, theme, number == 0)
        print("the route took %.0f s" % (time.monotonic() - started), flush=True)
    except Stuck as stuck:
        print("screenshots.py:", stuck, file=sys.stderr, flush=True)
        if window is not None:
            print("the window's processes:", ", ".join(descendants(window.driver.pid)) or "none",
                  file=sys.stderr, flush=True)
            print("the window's standard error ends:", *tail(window.log, 40), sep="\n  ", file=sys.stderr, flush=True)
            try:
                window.shoot(os.path.join(options.out, "stuck.png"), settle=False, limit=ENDING)
            except (OSError, Stuck):
                pass
        return 1
    finally:
        write(os.path.join(dot_seen, "release"), "")
        if window is not None:
            window.quit()
        end_processes(corvandel_home)
        shutil.rmtree(temp, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())

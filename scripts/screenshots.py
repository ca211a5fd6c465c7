#!/usr/bin/env python3
"""Pictures of the real window for the documentation.

Starts corvandel-desktop under a virtual display (xvfb-run) through
WebKitWebDriver, with a private home, a small fixture project and the fake
agents of tests/fixtures/chat on PATH, drives it as a user would and writes
PNGs of Home, a chat, the terminal panel, the Dot view, Automations,
Connections and Usage analytics, in the dark and the light theme, to
docs/images/.

    scripts/screenshots.py [--build build] [--out docs/images]

Needs a build with corvandel-desktop and corvandel (the local engine), and
xvfb-run and WebKitWebDriver (scripts/setup-debian.sh installs both).
"""
import argparse
import base64
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
WIDTH, HEIGHT = 1440, 900


def free_port():
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


def git(folder, *args):
    subprocess.run(["git", "-C", folder, *args], check=True, stdout=subprocess.DEVNULL,
                   env={**os.environ, "GIT_AUTHOR_NAME": "Ada", "GIT_AUTHOR_EMAIL": "ada@example.com",
                        "GIT_COMMITTER_NAME": "Ada", "GIT_COMMITTER_EMAIL": "ada@example.com"})


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as out:
        out.write(text)


def fixture_project(folder):
    write(os.path.join(folder, "README.md"), "# Acme shop\n\nThe web shop of Acme, a Flask app.\n")
    write(os.path.join(folder, "AGENTS.md"), "Run `make test` before you commit.\n")
    write(os.path.join(folder, "shop", "app.py"), "from flask import Flask\n\napp = Flask(__name__)\n")
    write(os.path.join(folder, "Makefile"), "test:\n\tpython3 -m pytest -q\n")
    git(folder, "init", "-q", "-b", "main")
    git(folder, "add", "-A")
    git(folder, "commit", "-q", "-m", "The shop's first page")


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


class Window:
    """corvandel-desktop under WebKitWebDriver, with one session open."""

    def __init__(self, binary, env, project, cwd=None):
        self.port = free_port()
        # The fake agents leave their records in the folder they start in.
        self.driver = subprocess.Popen(["WebKitWebDriver", f"--port={self.port}"], env=env, cwd=cwd,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
        for _ in range(200):
            try:
                self.http("GET", "/status")
                break
            except OSError:
                time.sleep(0.05)
        caps = {"capabilities": {"alwaysMatch": {"webkitgtk:browserOptions": {
            "binary": binary, "args": ["--project", project, "--automation"]}}}}
        self.session = "/session/" + self.http("POST", "/session", caps)["value"]["sessionId"]
        self.command("POST", "/timeouts", {"script": None})
        self.command("POST", "/window/rect", {"width": WIDTH, "height": HEIGHT})

    def http(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(f"http://127.0.0.1:{self.port}{path}", data=data, method=method,
                                         headers={"Content-Type": "application/json"})
        with urllib.request.urlopen(request, timeout=600) as reply:
            return json.loads(reply.read() or b"null")

    def command(self, method, path, body=None):
        return self.http(method, self.session + path, body)

    def run(self, script, *args):
        return self.command("POST", "/execute/sync", {"script": script, "args": list(args)})["value"]

    def wait(self, condition, *args):
        """Waits until the condition holds in the page, however long that takes."""
        script = """
          const args = [...arguments];
          const done = args.pop();
          const holds = () => %s;
          if (holds()) return done(true);
          const observer = new MutationObserver(() => {
            if (holds()) { observer.disconnect(); done(true); }
          });
          observer.observe(document.body, { childList: true, subtree: true, characterData: true, attributes: true });
        """ % condition
        return self.command("POST", "/execute/async", {"script": script, "args": list(args)})["value"]

    def click(self, selector, text=None):
        self.wait("[...document.querySelectorAll(args[0])].some((e) => args[1] === null || e.textContent === args[1])",
                  selector, text)
        self.run("const [s, t] = arguments;"
                 "[...document.querySelectorAll(s)].find((e) => t === null || e.textContent === t).click();",
                 selector, text)

    def settled(self):
        self.command("POST", "/execute/async", {"script": "const done = arguments[0];"
                                                "requestAnimationFrame(() => requestAnimationFrame(() => done(true)));",
                                                "args": []})

    def shoot(self, path):
        self.settled()
        time.sleep(0.3)
        png = base64.b64decode(self.command("GET", "/screenshot")["value"])
        with open(path, "wb") as out:
            out.write(png)
        print("wrote", os.path.relpath(path, ROOT))

    def quit(self):
        try:
            self.run("setTimeout(() => window.__corvandel.invoke('quit_app'), 50); return true;")
        except OSError:
            pass
        time.sleep(1)
        self.driver.terminate()
        self.driver.wait()


def chord(key, shift=False):
    return ("window.dispatchEvent(new KeyboardEvent('keydown', { key: %s, ctrlKey: true, shiftKey: %s,"
            " bubbles: true, cancelable: true }));" % (json.dumps(key), "true" if shift else "false"))


def fill(window, selector, text, event="input"):
    window.run("const [s, t, e] = arguments; const field = document.querySelector(s);"
               "field.value = t; field.dispatchEvent(new Event(e, { bubbles: true }));", selector, text, event)


def open_settings(window, category):
    window.click(".sidebar-foot button")
    window.click(".settings-nav [data-category=%s]" % category)
    window.wait("document.querySelector('.settings-content .page-title')?.textContent !== ''")


def close_settings(window):
    window.run("document.querySelector('.settings-header button').click();")


def tour(window, out, theme, first):
    shot = lambda name: window.shoot(os.path.join(out, f"{name}-{theme}.png"))
    window.run("localStorage.setItem('corvandel.simple.settings', JSON.stringify(arguments[0]));",
               {"theme": theme, "advancedMode": True, "launch": "home"})
    window.run("localStorage.setItem('corvandel.simple.terminal', JSON.stringify({ webgl: false }));")
    window.command("POST", "/refresh", {})
    window.command("POST", "/timeouts", {"script": None})

    # Home, once the agents and the project's chats are read.
    window.wait("document.querySelector('[data-new-chat=opencode]') !== null"
                " && document.querySelector('.sidebar-project[aria-current=\"true\"]') !== null"
                " && document.querySelector('.home-tasks .progress') === null")
    shot("home")

    # A chat with the fake OpenCode, started from Home.
    if first:
        window.click("[data-new-chat=opencode]")
        window.wait("document.querySelector('.chat-pane textarea[aria-label=Message]') !== null")
        fill(window, ".chat-pane textarea[aria-label=Message]", "Add a cart page to the shop")
        window.run("document.querySelector('.chat-pane .chat-composer').requestSubmit();")
    else:
        window.click(".sidebar-chat")
    window.wait("[...document.querySelectorAll('.chat-item.text')].some((i) => i.textContent === 'hello from opencode')"
                " && document.querySelector('.chat-item.running') === null")
    shot("chat")

    # The terminal panel beside the chat.
    window.run(chord("j"))
    window.wait("[...document.querySelectorAll('.xterm-rows > div')].some((r) => r.textContent.trim() !== '')")
    window.run("document.querySelector('.xterm-helper-textarea').dispatchEvent(new InputEvent('input',"
               " { data: arguments[0], inputType: 'insertText', bubbles: true }));", "git log --oneline --stat\r")
    window.wait("[...document.querySelectorAll('.xterm-rows > div')].some((r) => r.textContent.includes('first page'))")
    shot("terminal")
    window.run(chord("j"))

    # Dot answers a greeting.
    window.click("[data-view=dot]")
    if first:
        window.wait("document.querySelector('.dot-composer textarea') !== null")
        fill(window, ".dot-composer textarea", "hello")
        window.run("document.querySelector('.dot-composer').requestSubmit();")
    window.wait("document.querySelector('.dot-turn[data-role=dot], .dot [role=alert]') !== null")
    shot("dot")

    # Automations, with one command automation saved.
    open_settings(window, "automations")
    window.wait("document.querySelector('.automation-scheduler') !== null")
    if first:
        window.click(".settings-content button", "New automation")
        fill(window, "[aria-label=Name]", "Nightly tests")
        fill(window, "[aria-label=Program]", "/usr/bin/make")
        fill(window, "[aria-label=Arguments]", "test")
        fill(window, "[aria-label='Interval (minutes)']", "1440")
        window.click(".settings-content button", "Review")
        window.click(".settings-content button", "Save")
        window.wait("document.querySelector('.automation-row') !== null")
    shot("automations")

    open_settings(window, "connections")
    window.wait("document.querySelector('.connection-preset, .settings-content [role=alert]') !== null")
    shot("connections")

    open_settings(window, "analytics")
    if first:
        window.click(".settings-content button", "Rescan agents' logs")
    window.wait("document.querySelector('.settings-content .progress') === null"
                " && document.querySelector('.settings-content table, .settings-content .empty-state,"
                " .settings-content [role=alert]') !== null")
    shot("usage-analytics")
    close_settings(window)


def end_processes(home):
    """Ends what the window left running in its private home: the terminal
    daemon, the background scheduler and the local engine."""
    mark = ("CORVANDEL_HOME=" + home).encode()
    for entry in os.listdir("/proc"):
        if not entry.isdigit() or int(entry) == os.getpid():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as environ:
                if mark in environ.read().split(b"\0"):
                    os.kill(int(entry), signal.SIGTERM)
        except OSError:
            pass


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--out", default=os.path.join(ROOT, "docs", "images"))
    options = parser.parse_args()
    if "DISPLAY" not in os.environ:
        os.execvp("xvfb-run", ["xvfb-run", "-a", "-s", f"-screen 0 {WIDTH}x{HEIGHT}x24",
                               sys.executable, os.path.abspath(__file__), *sys.argv[1:]])
    binary = os.path.join(os.path.abspath(options.build), "src", "corvandel-desktop")
    engine = os.path.join(os.path.abspath(options.build), "sidecar", "corvandel")
    os.makedirs(options.out, exist_ok=True)

    temp = tempfile.mkdtemp(prefix="corvandel-shots-")
    folders = {name: os.path.join(temp, name) for name in ("home", "data", "state", "cache", "config", "runtime")}
    for folder in folders.values():
        os.makedirs(folder, mode=0o700)
    project = os.path.join(temp, "acme-shop")
    corvandel_home = os.path.join(folders["home"], ".corvandel")
    fixture_project(project)
    usage_logs(folders["home"], project)
    env = dict(os.environ, HOME=folders["home"], CORVANDEL_HOME=corvandel_home,
               XDG_DATA_HOME=folders["data"], XDG_STATE_HOME=folders["state"], XDG_CACHE_HOME=folders["cache"],
               XDG_CONFIG_HOME=folders["config"], XDG_RUNTIME_DIR=folders["runtime"], SHELL="/bin/bash",
               NO_AT_BRIDGE="1", CORVANDEL_CLI=engine,
               PATH=os.path.join(ROOT, "tests", "fixtures", "chat") + ":" + os.environ.get("PATH", "/usr/bin:/bin"))
    window = None
    try:
        window = Window(binary, env, project, cwd=temp)
        for number, theme in enumerate(("dark", "light")):
            tour(window, options.out, theme, number == 0)
    finally:
        if window is not None:
            window.quit()
        end_processes(corvandel_home)
        shutil.rmtree(temp, ignore_errors=True)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Checks a man page's OPTIONS against the programs' --help, both ways.

check_man_options.py PAGE PROGRAM [COMMAND...]

Without commands, the whole OPTIONS section is PROGRAM's. With them, each
".SS" subsection of OPTIONS names the commands it is for ("encode and
decode"), "all commands" is every command's and "without a command" is
PROGRAM's own. CONFIGURATION_EVENT_LAUNCHER, "|"-separated, runs target
programs in a cross build. A command built out ("this build has no ...")
is skipped.
"""

import os
import re
import subprocess
import sys

EVERY_COMMAND = "all commands"
NO_COMMAND = "without a command"


def options_section(page):
    """{subsection title: [tag line, ...]} of .SH OPTIONS; "" before any .SS."""
    sections = {}
    title = None
    tag_next = False
    with open(page, encoding="utf-8") as text:
        for line in text:
            line = line.rstrip("\n")
            if line.startswith(".SH"):
                title = "" if line.split(None, 1)[1:] == ["OPTIONS"] else None
                continue
            if title is None:
                continue
            if line.startswith(".SS"):
                title = line[3:].strip().strip('"')
                continue
            if line in (".TP", ".TQ"):
                tag_next = True
                continue
            if tag_next:
                sections.setdefault(title, []).append(line)
                tag_next = False
    return sections


def man_options(tag_lines):
    found = set()
    for line in tag_lines:
        for name in re.findall(r"\\-\\-([a-z](?:[a-z0-9]|\\-)*)", line):
            found.add("--" + name.replace("\\-", "-"))
    return found


def help_options(argv):
    launcher = [word for word in os.environ.get("CONFIGURATION_EVENT_LAUNCHER", "").split("|") if word]
    run = subprocess.run(launcher + argv + ["--help"], capture_output=True, text=True, timeout=60, check=False)
    if run.returncode != 0:
        if "this build has no" in run.stderr:
            return None
        sys.exit(f"{' '.join(argv)} --help failed ({run.returncode}): {run.stderr}")
    return set(re.findall(r"^\s+(?:-\w, )?(--[a-z][\w-]*)", run.stdout, re.MULTILINE))


def compare(page, what, argv, listed):
    shown = help_options(argv)
    if shown is None:
        print(f"{what}: not in this build, skipped")
        return True
    problems = [f"{page}: {what}: {name} is in --help but not in the man page" for name in sorted(shown - listed)]
    problems += [f"{page}: {what}: {name} is in the man page but not in --help" for name in sorted(listed - shown)]
    for problem in problems:
        print(problem, file=sys.stderr)
    if not problems:
        print(f"{what}: {' '.join(sorted(shown))}")
    return not problems


def main():
    page, program, commands = sys.argv[1], sys.argv[2], sys.argv[3:]
    sections = {title: man_options(lines) for title, lines in options_section(page).items()}
    name = os.path.basename(program)
    if not commands:
        listed = set().union(*sections.values()) if sections else set()
        return 0 if compare(page, name, [program], listed) else 1
    for_command = {command: set(sections.get(EVERY_COMMAND, set())) for command in commands}
    strays = []
    for title, options in sections.items():
        if title in (EVERY_COMMAND, NO_COMMAND):
            continue
        for command in title.split(" and "):
            if command not in for_command:
                strays.append(f"{page}: OPTIONS subsection '{title}' names no command of {name}")
                continue
            for_command[command] |= options
    for stray in strays:
        print(stray, file=sys.stderr)
    good = not strays
    good &= compare(page, name, [program], sections.get(NO_COMMAND, set()))
    for command in commands:
        good &= compare(page, f"{name} {command}", [program, command], for_command[command])
    return 0 if good else 1


if __name__ == "__main__":
    sys.exit(main())

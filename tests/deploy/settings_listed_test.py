#!/usr/bin/python3
"""Every setting that `core-server --help` lists is in the environment file
of the package, commented out at the default --help gives, and has its entry
in the manual page with that default.

    settings_listed_test.py SOURCE_DIR CORE_SERVER
"""
import re
import subprocess
import sys
from pathlib import Path

NO_DEFAULT = {"none", "unset"}


def settings_of_help(binary):
    """{variable: default} from --help; "" where it names none."""
    usage = subprocess.run([binary, "--help"], capture_output=True, text=True, check=True).stdout
    descriptions = {}
    current = None
    for line in usage.split("Settings", 1)[1].splitlines()[1:]:
        match = re.match(r"  (MCP_[A-Z_]+)\s+(.*)", line)
        if match:
            current = match.group(1)
            descriptions[current] = match.group(2)
        elif current and line.startswith("   "):
            descriptions[current] += " " + line.strip()
    settings = {}
    for name, text in descriptions.items():
        default = re.search(r"\(([^()]*)\)$", text)
        value = default.group(1) if default else ""
        settings[name] = "" if value in NO_DEFAULT else value
    return settings


def main():
    source_dir, binary = Path(sys.argv[1]), sys.argv[2]
    environment_file = (source_dir / "deploy/systemd/quillmar-core.default").read_text()
    manual = (source_dir / "docs/core-server.1").read_text()
    settings = settings_of_help(binary)
    if not settings:
        sys.exit("--help lists no settings")
    problems = []
    for name, default in settings.items():
        if not re.search(rf"^#{name}={re.escape(default)}$", environment_file, re.M):
            problems.append(f"environment file lacks the line #{name}={default}")
        shown = default or r"(none|unset)"
        if not re.search(rf'^\.BR {name} " \({shown}\)"$', manual, re.M):
            problems.append(f"manual page lacks the entry of {name} ({default or 'none'})")
    if problems:
        sys.exit("\n".join(problems))
    print(f"{len(settings)} settings listed in the environment file and the manual page")


main()

"""Reading the key=value lines that corvane writes for a log
(CORVANE_PROGRESS=lines), for the whole-run tests."""

import shlex


def parse_line(line):
    """One line as a dict; values in double quotes are unquoted."""
    fields = {}
    for word in shlex.split(line, posix=True):
        key, _, value = word.partition("=")
        fields[key] = value
    return fields


def events(stderr):
    """The event lines of a run's standard error, parsed, in order; other
    lines are left out."""
    text = stderr.decode("utf-8") if isinstance(stderr, bytes) else stderr
    return [parse_line(l) for l in text.splitlines() if l.startswith("event=")]


def of_kind(evs, kind):
    return [e for e in evs if e["event"] == kind]

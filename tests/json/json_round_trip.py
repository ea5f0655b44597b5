#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""json_round_trip.py FILE: reads FILE, one JSON document a line, strictly:
UTF-8 that decodes without an error, JSON that json.loads accepts, no NaN
or Infinity, no lone surrogate in any string. Writes each document back as
compact JSON with every character as it is, which for the tools' writer is
the very line it read. Exits with 1 and says why when a line fails."""
import json
import sys


def refuse(name):
    raise ValueError("not JSON: " + name)


def main():
    with open(sys.argv[1], "rb") as file:
        data = file.read()
    try:
        text = data.decode("utf-8")
        lines = text.split("\n")
        if lines and lines[-1] == "":
            lines.pop()
        written = [json.dumps(json.loads(line, parse_constant=refuse), ensure_ascii=False,
                              separators=(",", ":")) for line in lines]
        # Strict: a lone surrogate from a \udcXX escape cannot be encoded.
        out = "".join(line + "\n" for line in written).encode("utf-8")
    except ValueError as error:  # UnicodeError and json.JSONDecodeError too
        sys.exit("json_round_trip.py: " + str(error))
    sys.stdout.buffer.write(out)


main()

#!/usr/bin/env python3
"""Reference canonical texts for the randomized canonical-form test.

Reads request descriptions (one JSON document per line) from argv[1] and
writes each request's canonical text, one per line, to argv[2]."""
import json
import math
import struct
import sys


def f32(x):
    return struct.unpack("<f", struct.pack("<f", x))[0]


def shortest_digits(x):
    """Digits and decimal exponent of the shortest text that reads back as
    the same 32-bit float."""
    for precision in range(0, 9):
        text = "%.*e" % (precision, x)
        if f32(float(text)) == x:
            mantissa, exponent = text.split("e")
            return mantissa.replace(".", ""), int(exponent)
    raise AssertionError(x)


def float_text(bits):
    x = struct.unpack("<f", struct.pack("<I", bits))[0]
    if math.isnan(x) or math.isinf(x):
        return "null"
    sign = "-" if math.copysign(1.0, x) < 0 else ""
    x = abs(x)
    if x == 0:
        return sign + "0.0"
    d, e = shortest_digits(x)
    n = len(d)
    if e < -6 or e > 12:
        body = d[0] + ("." + d[1:] if n > 1 else "") + "e" + ("-" if e < 0 else "+") + str(abs(e))
    elif e >= n - 1:
        body = d + "0" * (e - n + 1) + ".0"
    elif e >= 0:
        body = d[: e + 1] + "." + d[e + 1:]
    else:
        body = "0." + "0" * (-e - 1) + d
    return sign + body


def message(m):
    kind = m[0]
    if kind in ("system", "user"):
        return {"content": m[1], "role": kind}
    if kind == "assistant":
        calls = [{"arguments": a, "id": i, "name": n} for i, n, a in m[2]]
        return {"content": m[1], "role": "assistant", "tool_calls": calls}
    return {"call_id": m[1], "content": m[2], "is_error": m[3], "role": "tool"}


def canonical(d, placeholder):
    choice = d["tool_choice"]
    if isinstance(choice, list):
        choice = {"name": choice[1], "type": "tool"}
    tools = sorted(d["tools"], key=lambda t: t[0].encode("utf-8"))
    obj = {
        "effort": d["effort"],
        "max_tokens": d["max_tokens"],
        "messages": [message(m) for m in d["messages"]],
        "output_schema": d["output_schema"][1] if d["output_schema"] else None,
        "seed": d["seed"],
        "stop": d["stop"],
        "temperature": None if d["temperature_bits"] is None else placeholder,
        "tool_choice": choice,
        "tools": [{"description": t[1], "input_schema": t[2], "name": t[0]} for t in tools],
    }
    text = json.dumps(obj, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    if d["temperature_bits"] is not None:
        text = text.replace(json.dumps(placeholder), float_text(d["temperature_bits"]), 1)
    return text


def main():
    placeholder = "temperature-placeholder-5f0c9e"
    with open(sys.argv[1], encoding="utf-8") as src, open(sys.argv[2], "w", encoding="utf-8", newline="\n") as out:
        for line in src:
            out.write(canonical(json.loads(line), placeholder) + "\n")


if __name__ == "__main__":
    main()

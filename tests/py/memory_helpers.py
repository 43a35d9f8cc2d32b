"""Shared pieces of the memory tests: connecting, embedders, a FNV-1a model."""
import time

import dadidazod as dz

FAST = dz.DatabaseOptions(argon2_profile="iot")
K = "correct horse"

# Unicode White_Space: the separators of the mock embedder's tokens.
WHITE_SPACE = [chr(c) for c in [*range(0x09, 0x0E), 0x20, 0x85, 0xA0, 0x1680, *range(0x2000, 0x200B), 0x2028,
                                0x2029, 0x202F, 0x205F, 0x3000]]
assert len(WHITE_SPACE) == 25


def connect(path, **kw):
    return dz.connect(path, key=K, region_keys=True, options=FAST, **kw)


def connect_after_exit(path, **kw):
    """`connect` right after the file's previous holder exited: on a loaded
    machine the kernel can release a dead multi-threaded process's lock a
    moment after the process is reaped, so a lock still held is waited out
    for up to two seconds."""
    deadline = time.monotonic() + 2.0
    while True:
        try:
            return connect(path, **kw)
        except dz.OperationalError as e:
            if "locked by another process" not in str(e) or time.monotonic() > deadline:
                raise
            time.sleep(0.01)


def fnv1a_64(data: bytes) -> int:
    h = 0xCBF29CE484222325
    for b in data:
        h ^= b
        h = (h * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
    return h


def mock_vector(text: str, dim: int):
    """The mock embedder's vector, computed independently."""
    out = [0.0] * dim
    token = []
    for ch in text + " ":
        if ch in WHITE_SPACE:
            if token:
                out[fnv1a_64("".join(token).encode()) % dim] += 1.0
                token = []
        else:
            token.append(ch)
    return out


class PyE:
    """A Python embedder over the mock's vectors, with knobs for failures."""

    def __init__(self, dim=8, metric="cosine", model_id="py-e", fail=None):
        self.dim, self.metric, self.model_id = dim, metric, model_id
        self.fail = fail
        self.calls = 0

    def embed_with_cancel(self, texts, cancel_token):
        self.calls += 1
        if self.fail is not None:
            return self.fail(texts, cancel_token)
        return [mock_vector(t, self.dim) for t in texts]

"""crush and the lossless walk against json and orjson on the same text."""

import json

import wisp_ctx._core as core
from compare import Case
from inputs import JSON_KINDS, compact

try:
    import orjson
except ImportError:  # the peer is optional for a quick run
    orjson = None


def cases(scale):
    out = []
    for name, make in JSON_KINDS.items():
        size = int(10_000_000 * scale)
        text = compact(make(size))
        data = text.encode()
        peers = {"json": lambda t=text: json.dumps(json.loads(t))}
        if orjson:
            peers["orjson"] = lambda d=data: orjson.dumps(orjson.loads(d))
        crusher = core.SmartCrusher()
        out.append(Case("crush", f"{name} {size / 1e6:g}MB", len(data),
                        lambda c=crusher, t=text: c.crush(t, query="timeout"), peers))
        out.append(Case("lossless", f"{name} {size / 1e6:g}MB", len(data),
                        lambda c=crusher, t=text: c.compact_document_json_typed(t), peers))
    return out

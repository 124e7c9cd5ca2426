import wisp_ctx._core as core


def test_hello():
    assert core.hello() == "wisp-core"

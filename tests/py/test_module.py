import dadidazod


def test_version_matches_native_module():
    assert dadidazod.__version__ == "2.7.0"
    assert dadidazod._core.__version__ == "2.7.0"

import orvel_deded


def test_package_imports_extension():
    assert orvel_deded._internal.__name__ == "orvel_deded._internal"

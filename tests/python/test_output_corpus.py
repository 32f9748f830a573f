"""Every corpus request still gives its stored output byte for byte (see output_corpus.py)."""
import pytest

import output_corpus

CASES = output_corpus.cases()


@pytest.mark.parametrize("case", CASES, ids=[c["name"] for c in CASES])
async def test_output_is_byte_identical(case):
    got = await output_corpus.render(case)
    want = output_corpus.read_golden(case)
    if got != want:
        at = next((i for i, (a, b) in enumerate(zip(got, want)) if a != b), min(len(got), len(want)))
        pytest.fail(f"{case['name']}: {len(got)} bytes vs {len(want)} golden, first difference "
                    f"at byte {at}: {got[at:at + 80]!r} vs {want[at:at + 80]!r}")

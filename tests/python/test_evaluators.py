import pytest

import orvane_native as ov


def test_pubeval_class_and_weights_enum():
    assert ov.PubEvalWeights.TESAURO.value == 0
    assert ov.PubEvalWeights.LISTNET.value == 1
    assert ov.PubEvalWeights(1) == ov.PubEvalWeights.LISTNET
    assert not hasattr(ov, "TESAURO")
    ov.PubEval(ov.PubEvalWeights.LISTNET)
    ov.PubEval(weights=ov.PubEvalWeights.TESAURO)
    for bad in (None, 1):
        with pytest.raises(TypeError):
            ov.PubEval(bad)

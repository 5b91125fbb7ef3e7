import types

import pytest

from talvery.execution_context import ExecutionContext, ExecutionPhaseError


@pytest.fixture
def phases():
    import talvery.const as const
    return const.EXECUTION_PHASE


def test_enforce_phase_gives_plain_function_reaching_the_body(phases):
    def body(a, b=2):
        """doc"""
        return a + b

    checked = ExecutionContext.enforce_phase(phases.ON_BAR, phases.ON_TICK)(body)
    assert type(checked) is types.FunctionType
    assert checked.__name__ == "body" and checked.__doc__ == "doc"
    assert checked.__wrapped__ is body


def test_call_runs_only_inside_a_listed_phase(phases, phase):
    calls = []
    checked = ExecutionContext.enforce_phase(phases.ON_BAR)(lambda x: calls.append(x) or x)
    with phase(phases.ON_BAR):
        assert checked(1) == 1
    with phase(phases.ON_INIT):
        with pytest.raises(ExecutionPhaseError):
            checked(2)
    with pytest.raises(ExecutionPhaseError):
        checked(3)                      # outside every phase
    assert calls == [1]


def test_refusal_is_a_user_error_naming_function_and_phase(phases, phase):
    import talvery.const as const

    def history_bars():
        pass

    checked = ExecutionContext.enforce_phase(phases.ON_BAR)(history_bars)
    with phase(phases.ON_INIT):
        with pytest.raises(ExecutionPhaseError) as info:
            checked()
    msg = str(info.value)
    assert "history_bars" in msg and str(phases.ON_INIT) in msg
    assert info.value.talvery_exc is const.EXC_TYPE.USER_EXC


def test_phases_nest_and_unwind(phases, phase):
    assert ExecutionContext.phase() is None
    with phase("ON_INIT"):
        assert ExecutionContext.phase() is phases.ON_INIT
        with pytest.raises(KeyError):
            with phase(phases.BEFORE_TRADING):
                assert ExecutionContext.phase() == phases.BEFORE_TRADING
                raise KeyError("x")
        assert ExecutionContext.phase() is phases.ON_INIT
    assert ExecutionContext.phase() is None
    assert phase.run(phases.ON_BAR, ExecutionContext.phase) is phases.ON_BAR

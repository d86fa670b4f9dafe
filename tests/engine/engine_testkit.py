"""Helpers of the engine tests: a step of a kind with its parameters by
name, and running one step with a fresh engine."""
from kelvaracore.shapewright import ShapewrightC
from kelvaracore.steps import Step, StepParam


def step(kind, **params):
    """A step of `kind` whose parameters are named as StepParam members."""
    return Step(kind, {StepParam[k]: v for k, v in params.items()})


def run(df, st):
    return ShapewrightC().run_step(df, st)

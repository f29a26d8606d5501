"""A client that counts what reaches the engine."""


class CountingClient:
    """Counts what reaches the engine."""

    def __init__(self, engine):
        self.engine, self.evaluations = engine, 0

    def load_script(self, script):
        return self.engine.load_script(script)

    def eval_script(self, *args, **options):
        self.evaluations += 1
        return self.engine.eval_script(*args, **options)

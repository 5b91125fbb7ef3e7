"""A small daily back-test host over talvery's compiled parts.

``talvery.host.backtest.run(strategy_file, bundle, ...)`` runs a strategy day
by day over a bundle: the data proxy (``data_proxy``) answers the strategy API
and the bar map from ``BaseDataSource`` and ``InstrumentMixin``; a stock
account and its positions (``accounts``) derive from ``BaseAccount`` and
``BasePosition``; a broker (``broker``) fills every order at the day's close.
The strategy is loaded, run, persisted and scored by the system's own modules.

This is host code, the example a platform author reads to see how the parts
connect, not part of the system. A full platform replaces it and adds what a
daily stock back-test can do without: minute and tick runs, futures and
public-fund accounts, a scheduler, slippage and tiered fees, order matching
within the day, paper and live trading, and mods that plug into the run.
"""

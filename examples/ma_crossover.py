"""Moving-average crossover on one stock.

Holds 000001.XSHE while the average of its last 20 closes is above the
average of its last 60, and cash otherwise. The windows are forward-adjusted
(history_bars' default), so the stock's 1.2-for-1 split of 2016-06-16 reads
as no fall in price.

    python -m talvery.host.backtest examples/ma_crossover.py BUNDLE_DIR
"""


def init(context):
    # a run's context_vars may set these before init
    context.stock = getattr(context, "stock", "000001.XSHE")
    context.short = getattr(context, "short", 20)
    context.long = getattr(context, "long", 60)
    update_universe(context.stock)


def handle_bar(context, bar_dict):
    closes = history_bars(context.stock, context.long, "1d", "close")
    if len(closes) < context.long:
        return
    short, long = closes[-context.short:].mean(), closes.mean()
    plot("short average", short)
    plot("long average", long)

    held = context.stock_account.positions[context.stock].quantity
    if short > long and held == 0:
        # all in, less a little for the commission
        order(context.stock, context.stock_account.cash * 0.995 / bar_dict[context.stock].close)
    elif short < long and held > 0:
        order_to(context.stock, 0)

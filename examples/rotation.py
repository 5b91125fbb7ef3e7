"""Equal-weight rotation over the listed stocks.

Every 20 trading days, ranks the stocks listed and trading that day by their
return over the last 20 traded days, holds the best three in equal parts of
the portfolio and sells the rest. Suspended stocks are left out of the
ranking (all_instruments drops them), and an order for a stock that cannot
trade that day is rejected by the broker.

    python -m talvery.host.backtest examples/rotation.py BUNDLE_DIR
"""


def init(context):
    # a run's context_vars may set these before init
    context.top = getattr(context, "top", 3)
    context.every = getattr(context, "every", 20)
    context.lookback = getattr(context, "lookback", 20)
    context.days = 0


def momentum(order_book_id, lookback):
    closes = history_bars(order_book_id, lookback + 1, "1d", "close")
    return closes[-1] / closes[0] - 1 if len(closes) == lookback + 1 else None


def handle_bar(context, bar_dict):
    context.days += 1
    if (context.days - 1) % context.every:
        return
    scores = {}
    for order_book_id in all_instruments("CS")["order_book_id"]:
        score = momentum(order_book_id, context.lookback)
        if score is not None:
            scores[order_book_id] = score
    chosen = sorted(scores, key=scores.get, reverse=True)[:context.top]
    update_universe(chosen)

    account = context.stock_account
    part = account.total_value * 0.99 / len(chosen) if chosen else 0.0
    targets = {oid: 0 for oid in account.positions}
    targets.update((oid, part / bar_dict[oid].close) for oid in chosen)
    # sales first, so that their cash pays for the purchases
    held = lambda oid: account.positions[oid].quantity  # noqa: E731
    for order_book_id in sorted(targets, key=lambda oid: targets[oid] - held(oid)):
        order_to(order_book_id, targets[order_book_id])
    plot("stocks held", sum(1 for p in account.positions.values() if p.quantity))
    plot("cash share", account.cash / account.total_value)

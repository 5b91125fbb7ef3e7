"""Orders and order styles."""

import math


def _const():
    try:
        import talvery.const as const
        return const
    except ImportError:
        return None


class OrderStyle(object):
    def get_limit_price(self):
        raise NotImplementedError


class MarketOrder(OrderStyle):
    """Matched at the market price."""

    def __repr__(self):
        return "MarketOrder()"

    def get_limit_price(self):
        return None


class LimitOrder(OrderStyle):
    """Matched at ``limit_price`` or better."""

    def __init__(self, limit_price):
        price = float(limit_price)
        if not math.isfinite(price):
            raise ValueError("invalid limit price: {!r}".format(limit_price))
        self.limit_price = price

    def __repr__(self):
        return "LimitOrder({})".format(self.limit_price)

    def get_limit_price(self):
        return self.limit_price


class Order(object):
    """One order request of the strategy and its progress."""

    def __init__(self, order_book_id, quantity, side=None, style=None, position_effect=None,
                 order_id=None, calendar_dt=None, trading_dt=None):
        if order_id is None:
            from talvery.utils import id_gen
            order_id = next(_order_ids(id_gen))
        self.order_id = order_id
        self.order_book_id = order_book_id
        self.quantity = quantity
        self.side = side
        self.position_effect = position_effect
        self.style = style if style is not None else MarketOrder()
        self.filled_quantity = 0
        self.avg_price = 0.0
        self.transaction_cost = 0.0
        self.message = ""
        self.datetime = calendar_dt
        self.trading_datetime = trading_dt
        const = _const()
        self.status = const.ORDER_STATUS.PENDING_NEW if const is not None else None

    @property
    def type(self):
        const = _const()
        limit = isinstance(self.style, LimitOrder)
        if const is None:
            return "LIMIT" if limit else "MARKET"
        return const.ORDER_TYPE.LIMIT if limit else const.ORDER_TYPE.MARKET

    @property
    def price(self):
        return self.style.get_limit_price() if isinstance(self.style, OrderStyle) else None

    @property
    def unfilled_quantity(self):
        return self.quantity - self.filled_quantity

    def is_final(self):
        return getattr(self.status, "name", self.status) in ("FILLED", "REJECTED", "CANCELLED")

    def active(self):
        self._set_status("ACTIVE")

    def fill(self, quantity, price):
        """Record a fill of ``quantity`` at ``price``."""
        total = self.filled_quantity + quantity
        if total:
            self.avg_price = (self.avg_price * self.filled_quantity + price * quantity) / total
        self.filled_quantity = total
        if self.unfilled_quantity == 0:
            self._set_status("FILLED")

    def mark_cancelled(self, message=""):
        self.message = message
        self._set_status("CANCELLED")

    def mark_rejected(self, message=""):
        self.message = message
        self._set_status("REJECTED")

    def _set_status(self, name):
        const = _const()
        self.status = getattr(const.ORDER_STATUS, name) if const is not None else name

    def __repr__(self):
        return "Order(order_id={!r}, order_book_id={!r}, quantity={!r}, side={}, style={!r}, status={})".format(
            self.order_id, self.order_book_id, self.quantity, self.side, self.style, self.status)


_order_id_iter = None


def _order_ids(id_gen):
    global _order_id_iter
    if _order_id_iter is None:
        _order_id_iter = id_gen()
    return _order_id_iter

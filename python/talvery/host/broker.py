"""The broker of a daily run: every order is matched when it is placed, at
the close of the day's bar, without slippage and with a flat commission (a
fraction of the traded value, no minimum, no stamp tax). An order that cannot
be filled that day is rejected, so no order stays open.
"""

from talvery.const import SIDE
from talvery.environment import Environment
from talvery.events import EVENT, Event
from talvery.model.order import LimitOrder
from talvery.model.trade import Trade
from talvery.utils.logger import user_system_log


class Broker(object):
    def __init__(self, commission_rate=0.0008):
        self.commission_rate = commission_rate

    def get_open_orders(self):
        return []

    def cancel_order(self, order):
        # nothing stays open: every order is filled or rejected when it is placed
        pass

    def _refusal(self, order, bar, account):
        """Why ``order`` cannot be filled at today's close, or None."""
        oid, day, price = order.order_book_id, bar.datetime.date(), bar.close
        buy = order.side == SIDE.BUY
        if bar.isnan:
            return "{} has no bar on {}: not listed, or de-listed".format(oid, day)
        if bar.suspended:
            return "{} is suspended on {}".format(oid, day)
        if buy and price >= bar.limit_up:
            return "{} closes at its upper limit {} on {}: no seller".format(oid, price, day)
        if not buy and price <= bar.limit_down:
            return "{} closes at its lower limit {} on {}: no buyer".format(oid, price, day)
        if isinstance(order.style, LimitOrder) and (price > order.style.limit_price if buy
                                                     else price < order.style.limit_price):
            return "{} closes at {} on {}, beyond the limit price {}".format(oid, price, day, order.style.limit_price)
        if buy:
            cost = price * order.quantity * (1 + self.commission_rate)
            if cost > account.cash:
                return "buying {} {} costs {:.2f}, more than the cash {:.2f}".format(
                    order.quantity, oid, cost, account.cash)
        else:
            held = account.positions.get(oid)
            held = held.quantity if held is not None else 0
            if order.quantity > held:
                return "selling {} {}: only {} held".format(order.quantity, oid, held)
        return None

    def submit_order(self, order, account):
        env = Environment.get_instance()
        bar = env.data_proxy.bars[order.order_book_id]
        refusal = self._refusal(order, bar, account)
        if refusal is not None:
            order.mark_rejected(refusal)
            user_system_log.warn("order rejected: " + refusal)
            env.event_bus.publish_event(Event(EVENT.ORDER_CREATION_REJECT, account=account, order=order))
            return
        price, quantity = bar.close, order.quantity
        commission = price * quantity * self.commission_rate
        trade = Trade.__from_create__(order.order_id, price, quantity, order.side, order.position_effect,
                                      order.order_book_id, commission=commission)
        order.fill(quantity, price)
        order.transaction_cost = commission
        env.event_bus.publish_event(Event(EVENT.TRADE, account=account, trade=trade, order=order))

"""Value lists the strategy API checks its arguments against."""

VALID_HISTORY_FIELDS = [
    "datetime", "open", "close", "high", "low", "total_turnover", "volume",
    "acc_net_value", "discount_rate", "unit_net_value", "iopv",
    "limit_up", "limit_down", "open_interest", "basis_spread",
    "settlement", "prev_settlement",
    "change_rate", "daily_profit", "weekly_yield",
]

# record types, plus the aliases "Stock" (for "CS") and "Fund" (the listed funds)
VALID_INSTRUMENT_TYPES = [
    "CS", "Stock", "INDX", "Future", "ETF", "LOF", "SF",
    "FenjiMu", "FenjiA", "FenjiB", "Fund", "PublicFund",
]

# yield-curve tenors by display name: count first, unit letter last
VALID_TENORS = [
    "0S", "1M", "2M", "3M", "6M", "9M", "1Y", "2Y", "3Y", "4Y", "5Y",
    "6Y", "7Y", "8Y", "9Y", "10Y", "15Y", "20Y", "30Y", "40Y", "50Y",
]

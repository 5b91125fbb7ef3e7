"""The ids, prices and de-listing day of the market the account tests run in."""

import datetime

LISTED = "000001.XSHE"
SECOND = "600000.XSHG"
DE_LISTED = "000003.XSHE"
DE_LISTED_DAY = datetime.datetime(2016, 1, 5)
PRICES = {LISTED: 10.5, SECOND: 8.25, DE_LISTED: 3.0}

// Market data: bar windows, the yield curve, dividends and snapshots. The
// bodies pick the dates to ask for and hand the question to the data proxy;
// its answer comes back unchanged (get_dividend alone selects records).
#include "api/lorvane/lorvane.hpp"

namespace lorvane {

namespace {

const char* const kYieldCurveDoc =
    "获取某个市场在指定日期的收益率曲线水平。\n"
    "\n"
    "数据为 2002 年至今的中国国债收益率曲线，来源于中央国债登记结算有限责任公司。\n"
    "\n"
    ":param date: 查询日期，默认为策略当前日期的前一天\n"
    ":type date: str | datetime.date | datetime.datetime | pandas.Timestamp\n"
    ":param str tenor: 标准期限，如 '0S' 表示隔夜，'1M' 表示 1 个月，'1Y' 表示 1 年；默认为全部期限\n"
    ":return: pandas.DataFrame，以日期为索引、以期限为列的收益率\n"
    "\n"
    ":example:\n"
    "\n"
    ".. code-block:: python\n"
    "\n"
    "    get_yield_curve('20130104')\n"
    "    #                 0S      1M      2M      3M      6M      9M      1Y      2Y\n"
    "    # 2013-01-04  0.0196  0.0253  0.0288  0.0279  0.0280  0.0283  0.0292  0.0310\n"
    "    #\n"
    "    #                 3Y      4Y   ...        6Y      7Y      8Y      9Y     10Y\n"
    "    # 2013-01-04  0.0314  0.0318   ...    0.0342  0.0350  0.0353  0.0357  0.0361\n";

// The cutoffs in the two tables are chosen by the "1d" branch of history_bars, so a change to
// either has to be made in both.
const char* const kHistoryBarsDoc =
    "获取指定合约的历史行情，支持按日和按分钟的 bar。不能在 init 中调用。默认跳过停牌日。\n"
    "\n"
    "在交易日 T 调用时，返回的数据截止如下。\n"
    "\n"
    "日回测：\n"
    "\n"
    "=========================  ==============================  ==========================\n"
    "调用位置                   日 bar                           分钟 bar\n"
    "=========================  ==============================  ==========================\n"
    "before_trading             截止到 T-1 日                    不支持\n"
    "handle_bar                 截止到 T 日                      不支持\n"
    "=========================  ==============================  ==========================\n"
    "\n"
    "分钟回测：\n"
    "\n"
    "=========================  ==============================  ==========================\n"
    "调用位置                   日 bar                           分钟 bar\n"
    "=========================  ==============================  ==========================\n"
    "before_trading             截止到 T-1 日                    截止到 T-1 日最后一个分钟 bar\n"
    "handle_bar                 截止到 T-1 日                    截止到 T 日当前分钟 bar\n"
    "=========================  ==============================  ==========================\n"
    "\n"
    "分钟回测中，日 bar 传入 include_now=True 时，handle_bar 中得到的数据包含 T 日的当前 bar。\n"
    "\n"
    ":param order_book_id: 合约代码或简称\n"
    ":type order_book_id: str\n"
    ":param int bar_count: 获取的 bar 数量\n"
    ":param str frequency: 频率，'1d' 为日 bar，'1m' 为分钟 bar\n"
    ":param fields: 返回的字段，默认为 datetime、open、high、low、close、volume。可选字段：\n"
    "\n"
    "    =========================   ===================================================\n"
    "    字段                         说明\n"
    "    =========================   ===================================================\n"
    "    datetime                    时间戳\n"
    "    open                        开盘价\n"
    "    high                        最高价\n"
    "    low                         最低价\n"
    "    close                       收盘价\n"
    "    volume                      成交量\n"
    "    total_turnover              成交额\n"
    "    open_interest               持仓量（期货）\n"
    "    basis_spread                期现差（股指期货）\n"
    "    settlement                  结算价（期货日线）\n"
    "    prev_settlement             前结算价（期货日线）\n"
    "    =========================   ===================================================\n"
    "\n"
    ":type fields: str | List[str]\n"
    ":param bool skip_suspended: 是否跳过停牌日，默认为 True\n"
    ":param bool include_now: 分钟回测中的日 bar 是否包含当前交易日，默认为 False\n"
    ":param str adjust_type: 复权方式：'pre' 为前复权（默认），'none' 为不复权，'post' 为后复权\n"
    "\n"
    ":return: numpy.ndarray，可以直接交给 talib 等数值计算库使用\n"
    "\n"
    ":example:\n"
    "\n"
    "20160706 交易日，获取 '000002.XSHE' 最近五个交易日的日线收盘价：\n"
    "\n"
    ".. code-block:: python\n"
    "\n"
    "    history_bars('000002.XSHE', 5, '1d', 'close')\n"
    "    # [ 8.69  8.7   8.71  8.81  8.81]\n";

const char* const kCurrentSnapshotDoc =
    "获取当前交易日内截止此刻的市场快照。\n"
    "\n"
    "快照是一根从开盘到此刻不断增长的日 bar：分钟回测中它由当日的分钟 bar 合成，\n"
    "因此在当日最后一个分钟 bar 时与当日的日 bar 一致；实盘模拟中，同一个 handle_bar\n"
    "内两次调用的结果可能不同。合约当日尚未成交时，收盘价、最高价、最低价和最新价均为 0。\n"
    "\n"
    ":param str id_or_symbol: 合约代码或简称\n"
    ":return: :class:`~Snapshot`\n"
    "\n"
    ":example:\n"
    "\n"
    ".. code-block:: python\n"
    "\n"
    "    # 20160104 09:33 的 handle_bar 中\n"
    "    logger.info(current_snapshot('000001.XSHE'))\n"
    "    # Snapshot(order_book_id: '000001.XSHE', datetime: datetime.datetime(2016, 1, 4, 9, 33), ...)\n";

// Takes a reference of its own, so a body can later point the variable at another object without
// touching the caller's argument.
py::object borrow(py::handle h) { return py::reinterpret_borrow<py::object>(h); }

// env.config.base.frequency
py::object base_frequency(const Api& api, py::handle env) {
  return tv::attr(tv::attr(tv::attr(env, api.n.config), api.n.base), api.n.frequency);
}

// env.trading_dt.date()
py::object trading_date(const Api& api, py::handle env) {
  // Drops the time of day, since the previous trading date is asked for by day.
  return tv::call_method(tv::attr(env, api.n.trading_dt), api.n.date);
}

// d.year * 10000 + d.month * 100 + d.day, in Python's integer arithmetic
py::object ymd(const Api& api, py::handle d) {
  // 2016-01-04 gives 20160000 + 100 + 4 = 20160104. Such numbers sort as the dates do, which lets
  // get_dividend compare them with the announcement_date column.
  py::object y = tv::steal(PyNumber_Multiply(tv::attr(d, api.n.year).ptr(), py::int_(10000).ptr()));
  py::object m = tv::steal(PyNumber_Multiply(tv::attr(d, api.n.month).ptr(), py::int_(100).ptr()));
  py::object ym = tv::steal(PyNumber_Add(y.ptr(), m.ptr()));
  return tv::steal(PyNumber_Add(ym.ptr(), tv::attr(d, api.n.day).ptr()));
}

py::object format(const char* templ, py::handle a) { return py::str(templ).attr("format")(a); }
// Takes the template as a Python object because a translated message comes back as one.
py::object format(py::handle templ, py::handle a, py::handle b) {
  return tv::call_method(templ, tv::interned("format"), a, b);
}

}  // namespace

// In both functions the rules lambda runs while the function is being published, so names must
// already be bound in the module by then. The body lambda runs at each call.
void define_bars_api(py::module_& m, const ApiPtr& api) {
  publish(m, *api,
          {"get_yield_curve",
           {{"date", py::none()}, {"tenor", py::none()}},
           kTradingPhasesWithInit,
           [](const Api& a) {
             // ignore_none lets the defaults through: the body replaces a missing date, and a
             // missing tenor goes to the proxy as None.
             return std::vector<Rule>{Rule(a, "date").then("is_valid_date", py::arg("ignore_none") = true),
                                      Rule(a, "tenor")
                                          .then("is_in", a.g.get(tv::interned("names")).attr("VALID_TENORS"),
                                                py::arg("ignore_none") = true)};
           },
           [api](tv::Call& c) -> py::object {
             const Names& n = api->n;
             py::object env = api->environment();
             // Needed even when a date is given, because it is also the latest date allowed.
             py::object yesterday =
                 tv::call_method(tv::attr(env, n.data_proxy), n.get_previous_trading_date, trading_date(*api, env));
             py::object date = borrow(c[0]);
             if (date.is_none()) {
               date = yesterday;
             } else {
               py::object timestamp = tv::attr(api->g.get(n.pd), n.Timestamp);
               // Brings text, date and datetime input to one type, so a single comparison below
               // serves them all.
               date = tv::call(timestamp, date);
               // as timestamps on both sides: a proxy may answer a plain date,
               // which newer pandas refuses to order against a Timestamp. Only
               // a day is converted: None would become NaT, which every date
               // passes, so anything else is compared as it came.
               py::object day = yesterday;
               // A datetime passes this test too, being a subclass of date.
               if (tv::isinstance(yesterday, tv::attr(api->g.get(n.datetime), n.date)))
                 day = tv::call(timestamp, yesterday);
               // The comparison is strict, so yesterday itself is allowed. With yesterday at
               // 2016-01-04, "20160104" passes and "20160105" raises.
               if (tv::compare(date, day, Py_GT)) {
                 api->raise_invalid(format(py::str("get_yield_curve: {} >= now({})"), date, yesterday));
               }
             }
             // The same date serves as start and end, which asks for the curve of a single day.
             // All three values are passed by keyword.
             return tv::vcall_method(tv::attr(env, n.data_proxy), n.get_yield_curve, {date, date, c[1]}, api->kw_yield);
           },
           kYieldCurveDoc});

  // Published with kTradingPhases, which lacks ON_INIT, so unlike get_yield_curve it cannot be
  // called during init.
  publish(m, *api,
          {"history_bars",
           {"order_book_id",
            "bar_count",
            "frequency",
            {"fields", py::none()},
            {"skip_suspended", true},
            {"include_now", false},
            {"adjust_type", "pre"}},
           kTradingPhases,
           [](const Api& a) {
             py::object names = a.g.get(tv::interned("names"));
             // The body tests adjust_type against the same three texts, so a new type has to be
             // added in both places.
             py::set adjust_types;
             for (const char* t : {"pre", "none", "post"}) adjust_types.add(py::str(t));
             py::handle int_type((PyObject*)&PyLong_Type), bool_type((PyObject*)&PyBool_Type);
             return std::vector<Rule>{
                 Rule(a, "order_book_id").then("is_valid_instrument"),
                 Rule(a, "bar_count").then("is_instance_of", int_type).then("is_greater_than", 0),
                 Rule(a, "frequency").then("is_valid_frequency"),
                 Rule(a, "fields")
                     .then("are_valid_fields", names.attr("VALID_HISTORY_FIELDS"), py::arg("ignore_none") = true),
                 Rule(a, "skip_suspended").then("is_instance_of", bool_type),
                 Rule(a, "include_now").then("is_instance_of", bool_type),
                 Rule(a, "adjust_type").then("is_in", adjust_types)};
           },
           [api](tv::Call& c) -> py::object {
             const Names& n = api->n;
             py::handle bar_count = c[1], frequency = c[2], skip_suspended = c[4], adjust_type = c[6];
             // fields and include_now may be replaced further down, so they are held as objects;
             // the other arguments stay plain handles into the call.
             py::object fields = borrow(c[3]);
             py::object include_now = borrow(c[5]);

             py::object order_book_id = api->assure(c[0]);
             py::object env = api->environment();
             // The window ends at the current calendar time unless the daily branch below moves it
             // back.
             py::object dt = tv::attr(env, n.calendar_dt);

             // The last character tells minute bars from daily ones: "1m" and "5m" both end in
             // "m". The run's base frequency is read only for those, and a daily run refuses them.
             py::object last = tv::steal(PyObject_GetItem(frequency.ptr(), api->minus_one.ptr()));
             if (tv::equals(last, n.t_m) && tv::equals(base_frequency(*api, env), n.t_1d)) {
               api->raise_invalid(py::str("can not get minute history in day back test"));
             }
             // Repeats the argument rule inside the body, but fails with RuntimeError where the
             // other checks here raise VXInvalidArgument.
             if (!(tv::equals(adjust_type, n.t_pre) || tv::equals(adjust_type, n.t_post) ||
                   tv::equals(adjust_type, n.t_none))) {
               PyErr_SetString(PyExc_RuntimeError, "invalid adjust_type");
               throw py::error_already_set();
             }

             // Decides whether a daily window may reach the current day. Minute bars skip this and
             // keep both calendar_dt and the caller's include_now.
             if (tv::equals(frequency, n.t_1d)) {
               py::object sys_frequency = base_frequency(*api, api->environment());
               bool previous_day = false;
               // In a minute or tick run today's daily bar is still growing, so without
               // include_now the window must stop at the previous trading day.
               if ((tv::same_or_equal(sys_frequency, n.t_1m) || tv::same_or_equal(sys_frequency, n.t_tick)) &&
                   !tv::truthy(include_now)) {
                 previous_day = true;
               } else {
                 // Reached in a daily run, or when include_now is set. Before trading the day has
                 // no bar yet, so the window steps back here as well.
                 py::object current = tv::call_method(api->g.get(n.ExecutionContext), n.phase);
                 previous_day = tv::equals(current, tv::attr(api->g.get(n.EXECUTION_PHASE), n.BEFORE_TRADING));
               }
               if (previous_day) {
                 // In a minute run on 2016-01-05 with include_now false, dt becomes 2016-01-04 if
                 // that was a trading day.
                 dt =
                     tv::call_method(tv::attr(env, n.data_proxy), n.get_previous_trading_date, trading_date(*api, env));
                 // The window now ends on a finished day, so there is no current bar to include.
                 include_now = py::bool_(false);
               }
               // A daily run never passes include_now on as true. In handle_bar dt stays at
               // calendar_dt, so the window still reaches the current day.
               if (tv::equals(sys_frequency, n.t_1d)) include_now = py::bool_(false);
             }

             // The shared default_fields is a tuple, so each call hands the proxy a list of its
             // own. A single field name given as text is passed on unchanged.
             if (fields.is_none()) fields = tv::steal(PySequence_List(api->default_fields.ptr()));  // a new list
             // The first five values go by position and the last four by keyword. adjust_orig
             // receives trading_dt even when dt was moved back, so the two can name different
             // days.
             return tv::vcall_method(tv::attr(env, n.data_proxy), n.history_bars,
                                     {order_book_id, bar_count, frequency, fields, dt, skip_suspended, include_now,
                                      adjust_type, tv::attr(env, n.trading_dt)},
                                     api->kw_history);
           },
           kHistoryBarsDoc});
}

// to_date is a plain function with no phase or argument check. get_dividend reaches it through the
// module's global, so a replacement is used there too.
void define_dividend_api(py::module_& m, const ApiPtr& api) {
  tv::def(m, "to_date", {"date"}, [api](tv::Call& c) -> py::object {
    const Names& n = api->n;
    py::handle date = c[0];
    // Any time of day in the text is lost: "2016-01-04 09:33" becomes 2016-01-04.
    if (api->is_text(date)) return tv::call_method(tv::call(api->g.get(n.parse), date), n.date);
    // datetime and pandas Timestamp are subclasses of date and are cut down by their own date()
    // method.
    if (tv::isinstance(date, tv::attr(api->g.get(n.datetime), n.date))) {
      try {
        return tv::call_method(date, n.date);
      } catch (py::error_already_set& e) {
        // Only the missing method is absorbed; any other error raised by date() passes on.
        if (e.matches(PyExc_AttributeError)) return borrow(date);  // a plain date has no date()
        throw;
      }
    }
    // None and numbers end here, so 20160104 given as an integer is refused while the same digits
    // as text are parsed.
    api->raise_invalid(format("unknown date value: {}", date));
  });

  publish(m, *api,
          {"get_dividend",
           {"order_book_id", "start_date", "*args", "**kwargs"},
           kTradingPhasesWithInit,
           [](const Api& a) {
             // start_date has no default and None is not let through, since the window needs a
             // lower end.
             return std::vector<Rule>{Rule(a, "order_book_id").then("is_valid_instrument"),
                                      Rule(a, "start_date").then("is_valid_date", py::arg("ignore_none") = false)};
           },
           [api](tv::Call& c) -> py::object {
             const Names& n = api->n;
             py::object env = api->environment();
             py::object one_day = tv::vcall(tv::attr(api->g.get(n.datetime), n.timedelta), {py::int_(1)}, api->kw_days);
             // This is the calendar day before, not the previous trading day as in history_bars:
             // on Monday 2016-01-04 it is Sunday 2016-01-03.
             py::object dt = tv::steal(PyNumber_Subtract(trading_date(*api, env).ptr(), one_day.ptr()));
             py::object start_date = tv::call(api->g.get(n.to_date), c[1]);
             // A start_date equal to dt is accepted and gives a window of one day.
             if (tv::compare(start_date, dt, Py_GT)) {
               // The template is translated before it is filled in, because the lookup needs the
               // text with its placeholders.
               py::object text =
                   api->translate("in get_dividend, start_date {} is later than the previous test day {}");
               api->raise_invalid(format(text, start_date, dt));
             }
             py::object order_book_id = api->assure(c[0]);
             py::object array = tv::call_method(tv::attr(env, n.data_proxy), n.get_dividend, order_book_id);
             // No records at all is answered as None; indexing it below would raise.
             if (array.is_none()) return py::none();
             // Both ends become integers in the form of the announcement_date column. From
             // 2015-01-01 on trading date 2016-01-04, the window is 20150101 to 20160103, both
             // included.
             py::object sd = ymd(*api, start_date), ed = ymd(*api, dt);
             // Compares the whole column at once, giving one flag per record instead of a single
             // truth value.
             py::object from = tv::steal(PyObject_RichCompare(
                 tv::steal(PyObject_GetItem(array.ptr(), n.announcement_date.ptr())).ptr(), sd.ptr(), Py_GE));
             py::object until = tv::steal(PyObject_RichCompare(
                 tv::steal(PyObject_GetItem(array.ptr(), n.announcement_date.ptr())).ptr(), ed.ptr(), Py_LE));
             // The & operator joins the two masks record by record; a Python "and" would ask a
             // whole array for one truth value.
             py::object mask = tv::steal(PyNumber_And(from.ptr(), until.ptr()));
             // Indexing by the mask keeps the matching records in their order. If none match, the
             // result is empty, not None.
             return tv::steal(PyObject_GetItem(array.ptr(), mask.ptr()));
           }});
}

void define_snapshot_api(py::module_& m, const ApiPtr& api) {
  publish(m, *api,
          {"current_snapshot",
           {"id_or_symbol"},
           kTradingPhases,
           [](const Api& a) { return std::vector<Rule>{Rule(a, "id_or_symbol").then("is_valid_instrument")}; },
           [api](tv::Call& c) -> py::object {
             const Names& n = api->n;
             py::object env = api->environment();
             // The frequency comes from the run's configuration; the caller has no say in it.
             py::object frequency = base_frequency(*api, env);
             py::object order_book_id = api->assure(c[0]);
             // calendar_dt marks the moment the snapshot runs up to, so two calls at different
             // times in a day can differ.
             return tv::call_method(tv::attr(env, n.data_proxy), n.current_snapshot, order_book_id, frequency,
                                    tv::attr(env, n.calendar_dt));
           },
           kCurrentSnapshotDoc});
}

}  // namespace lorvane

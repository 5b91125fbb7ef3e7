// Reference data and the trading calendar: instruments, sectors, industries
// and trading dates, answered by the data proxy.
#include "api/lorvane/lorvane.hpp"

namespace lorvane {

namespace {

// Publishes the functions that answer questions about instruments, sector and industry codes, and
// trading dates. Each one pairs argument rules, built while the module loads, with a body that
// fetches the environment on each call and asks its data proxy. Most bodies only forward their
// arguments; all_instruments does more, turning type aliases into a set, capping the date at the
// current trading time, dropping suspended stocks and shaping the rest into a DataFrame. The
// bodies hold the shared Api by value, so it lives as long as they do.
const char* const kAllInstrumentsDoc =
    "获取某个市场（目前仅支持中国市场）在某一时点所有合约的基本信息，便于快速浏览。\n"
    "\n"
    ":param type: 要查询的合约类型，默认为全部类型。可选值：\n"
    "\n"
    "    =========================   ===================================================\n"
    "    合约类型                     说明\n"
    "    =========================   ===================================================\n"
    "    CS                          普通股票\n"
    "    ETF                         交易所交易基金\n"
    "    LOF                         上市型开放式基金\n"
    "    FenjiMu                     分级基金（母基金）\n"
    "    FenjiA                      分级基金 A 份额\n"
    "    FenjiB                      分级基金 B 份额\n"
    "    INDX                        指数\n"
    "    Future                      期货，包括股指期货、国债期货和商品期货\n"
    "    =========================   ===================================================\n"
    "\n"
    ":type type: str | List[str]\n"
    ":param date: 查询的时间点，默认为策略当前的交易时间\n"
    ":type date: str | datetime.datetime | datetime.date\n"
    ":return: pandas.DataFrame\n"
    "\n"
    ":example:\n"
    "\n"
    ".. code-block:: python\n"
    "\n"
    "    all_instruments('FenjiA')\n"
    "    #    abbrev_symbol  order_book_id  product  sector_code  symbol\n"
    "    # 0  ...            150xxx.XSHE    ...      ...          ...A\n"
    "    # ...\n";

const char* const kInstrumentsDoc =
    "获取某个市场一个或多个合约的详细信息。目前仅支持中国市场。\n"
    "\n"
    ":param id_or_symbols: 合约代码，或合约代码的列表；列表中的合约须属于同一市场\n"
    ":type id_or_symbols: str | List[str]\n"
    ":return: 一个 :class:`~Instrument` 对象，传入列表时为它们的列表\n"
    "\n"
    ":example:\n"
    "\n"
    ".. code-block:: python\n"
    "\n"
    "    instruments('000001.XSHE')\n"
    "    # Instrument(order_book_id='000001.XSHE', symbol=..., abbrev_symbol=..., listed_date=...,\n"
    "    #     de_listed_date=..., board_type=..., sector_code_name=..., sector_code=..., round_lot=...,\n"
    "    #     exchange=..., special_type=..., status=...)\n"
    "\n"
    "    instruments(['000001.XSHE', '000024.XSHE'])\n"
    "    # [Instrument(order_book_id=000001.XSHE, ...), Instrument(order_book_id=000024.XSHE, ...)]\n"
    "\n"
    "    instruments('000001.XSHE').days_from_listed()   # 上市至今的天数\n"
    "    instruments('IF1701').days_to_expire()          # 距离到期的天数\n";

const char* const kTradingDatesDoc =
    "获取某个市场从开始日期到结束日期之间的交易日；开始日期和结束日期是交易日时也包含在内。\n"
    "\n"
    ":param start_date: 开始日期\n"
    ":type start_date: str | datetime.date | datetime.datetime | pandas.Timestamp\n"
    ":param end_date: 结束日期\n"
    ":type end_date: str | datetime.date | datetime.datetime | pandas.Timestamp\n"
    ":return: list[datetime.date]\n"
    "\n"
    ":example:\n"
    "\n"
    ".. code-block:: python\n"
    "\n"
    "    get_trading_dates(start_date='2016-05-05', end_date='20160505')\n"
    "    # [datetime.date(2016, 5, 5)]\n";

const char* const kPreviousTradingDateDoc =
    "获取指定日期之前第 n 个交易日。\n"
    "\n"
    ":param date: 指定日期\n"
    ":type date: str | datetime.date | datetime.datetime | pandas.Timestamp\n"
    ":param int n: 向前的交易日个数，默认为 1\n"
    ":return: datetime.date\n"
    "\n"
    ":example:\n"
    "\n"
    ".. code-block:: python\n"
    "\n"
    "    get_previous_trading_date(date='2016-05-02')\n"
    "    # datetime.date(2016, 4, 29)\n";

const char* const kNextTradingDateDoc =
    "获取指定日期之后第 n 个交易日。\n"
    "\n"
    ":param date: 指定日期\n"
    ":type date: str | datetime.date | datetime.datetime | pandas.Timestamp\n"
    ":param int n: 向后的交易日个数，默认为 1\n"
    ":return: datetime.date\n"
    "\n"
    ":example:\n"
    "\n"
    ".. code-block:: python\n"
    "\n"
    "    get_next_trading_date(date='2016-05-01')\n"
    "    # datetime.date(2016, 5, 3)\n";

// What the fund alias expands to in requested_types.
const char* const kFundTypes[] = {"ETF", "LOF", "SF", "FenjiA", "FenjiB", "FenjiMu"};
// Column titles for the mixed-type table; they must stay in the same order as the fields array in
// all_instruments, because values and titles are matched by position only.
const char* const kTableColumns[] = {"order_book_id", "symbol", "type", "listed_date", "de_listed_date"};

// Takes a new reference, so the result may outlive the handle it came from.
py::object borrow(py::handle h) { return py::reinterpret_borrow<py::object>(h); }
py::handle str_type() { return py::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type)); }

// Adding an item already present changes nothing; a failure, such as an unhashable item, is
// rethrown as the pending Python error.
void add(py::handle set, py::handle item) {
  if (PySet_Add(set.ptr(), item.ptr()) < 0) throw py::error_already_set();
}

// The requested types after the aliases; None asks for every type.
py::object requested_types(const Api& api, py::handle type) {
  // None is handed on as None rather than as an empty set, and the caller tests for it before
  // treating the result as a set.
  if (type.is_none()) return py::none();
  py::object requested = borrow(type);
  // A lone text is put in a list first; iterating over it directly would split "CS" into "C" and
  // "S".
  if (api.is_text(type)) {
    py::list one;
    one.append(type);
    requested = one;
  }
  // A set merges repeats, so asking for both t_Stock and t_CS leaves the single entry t_CS. The
  // number of entries later decides the shape of the table.
  py::object types = tv::steal(PySet_New(nullptr));
  for (py::handle t : requested) {
    if (tv::equals(t, api.n.t_Stock)) {
      add(types, api.n.t_CS);
    } else if (tv::equals(t, api.n.t_Fund)) {
      // One alias becomes six entries, so a fund request gets the fixed-column table, not the
      // single-type one.
      for (const char* f : kFundTypes) add(types, py::str(f));
    } else {
      // Other types pass unchanged; the argument rule has already compared them with
      // VALID_INSTRUMENT_TYPES.
      add(types, t);
    }
  }
  return types;
}

// Shared by the previous and next trading date functions: the date may not be None, and n must be
// an integer of at least 1.
std::vector<Rule> date_and_count_rules(const Api& a) {
  return {Rule(a, "date").then("is_valid_date", py::arg("ignore_none") = false),
          Rule(a, "n")
              .then("is_instance_of", py::handle(reinterpret_cast<PyObject*>(&PyLong_Type)))
              .then("is_greater_or_equal_than", 1)};
}

// sector(code) and industry(code): the data proxy's lookup by a code item or
// by a text, which the module's `to_key` global turns into the key first.
struct CodeLookup {
  const char* name;
  const char* item_class;  // the module global naming the code item class
  // Pointers to members of Names, so one description can be written as a constant and resolved
  // against the shared names when the function is called.
  py::str Names::* to_key;
  py::str Names::* item_key;  // the item's attribute that is the key
  py::str Names::* lookup;    // the data proxy's method
};

// Publishes one lookup from its description. For sector, a text goes through to_sector_name and a
// SectorCodeItem gives its name attribute; either result is then passed to the data proxy's sector
// method. The description is copied into both lambdas because the body outlives this call.
void publish_code_lookup(py::module_& m, const ApiPtr& api, CodeLookup f) {
  publish(m, *api,
          {f.name,
           {"code"},
           kTradingPhasesWithInit,
           [f](const Api& a) {
             // Runs during publish, so the item class must already be a module global by then.
             return std::vector<Rule>{Rule(a, "code").then(
                 "is_instance_of", py::make_tuple(str_type(), a.g.get(tv::interned(f.item_class))))};
           },
           [api, f](tv::Call& c) {
             const Names& n = api->n;
             // The rule admits only a text or the item class, so whatever is not text is read as a
             // code item.
             py::object code =
                 api->is_text(c[0]) ? tv::call(api->g.get(n.*f.to_key), c[0]) : tv::attr(c[0], n.*f.item_key);
             return tv::call_method(tv::attr(api->environment(), n.data_proxy), n.*f.lookup, code);
           }});
}

}  // namespace

// The calls below run in the order the names are to appear in __all__; each body copies the shared
// pointer to keep the Api alive.
void define_reference_api(py::module_& m, const ApiPtr& api) {
  publish(m, *api,
          {"all_instruments",
           {{"type", py::none()}, {"date", py::none()}},
           kTradingPhasesWithInit,
           [](const Api& a) {
             // None is accepted for both arguments: no type means every type, and no date means
             // the current trading time.
             return std::vector<Rule>{
                 Rule(a, "type").then("are_valid_fields", a.g.get(tv::interned("names")).attr("VALID_INSTRUMENT_TYPES"),
                                      py::arg("ignore_none") = true),
                 Rule(a, "date").then("is_valid_date", py::arg("ignore_none") = true)};
           },
           [api](tv::Call& c) -> py::object {
             const Names& n = api->n;
             py::object env = api->environment();
             py::object dt;
             if (c[1].is_none()) {
               dt = tv::attr(env, n.trading_dt);
             } else {
               // Timestamp accepts texts, dates and datetimes alike, and the conversion back
               // yields a plain datetime that can be compared with the trading time.
               dt = tv::call_method(tv::call(tv::attr(api->g.get(n.pd), n.Timestamp), c[1]), n.to_pydatetime);
               py::object trading = tv::attr(env, n.trading_dt);
               // With the strategy at 2016-05-05 15:00, a request for '2016-05-09' uses 2016-05-05
               // 15:00, while '2016-05-03' stays at midnight of that day.
               if (tv::compare(trading, dt, Py_LT)) dt = trading;  // no later than the current trading time
             }
             py::object types = requested_types(*api, c[0]);

             py::list kept;
             // The same dt selects the instruments and tests their suspension, so both answers
             // refer to one moment.
             py::object listed = tv::call_method(tv::attr(env, n.data_proxy), n.all_instruments, types, dt);
             for (py::handle ins : listed) {
               // only stocks are asked about suspension
               if (tv::compare(tv::attr(ins, n.type), n.t_CS, Py_NE) ||
                   !tv::truthy(tv::call_method(tv::attr(env, n.data_proxy), n.is_suspended,
                                               tv::attr(ins, n.order_book_id), dt))) {
                 kept.append(ins);
               }
             }

             py::object frame = tv::attr(api->g.get(n.pd), n.DataFrame);
             // None has to be ruled out first, as PySet_GET_SIZE is valid only on a set. One type,
             // such as 'CS', gives a table with all the instruments' own attributes; None, an
             // empty list or ['CS', 'ETF'] gives the five common columns.
             if (!types.is_none() && PySet_GET_SIZE(types.ptr()) == 1) {
               py::list records;
               // Each attribute dictionary becomes one row, so the columns come from the
               // instruments themselves; with nothing kept, the frame has no columns either.
               for (py::handle ins : kept) records.append(tv::attr(ins, n.dict_));
               return tv::call(frame, records);
             }
             // Same five fields in the same order as kTableColumns. Adding a column means changing
             // both arrays and the row size and loop bound of 5 below.
             const py::str* fields[] = {&n.order_book_id, &n.symbol, &n.type, &n.listed_date, &n.de_listed_date};
             // Created at its final length with empty slots, each filled by index in the loop.
             py::list rows(PyList_GET_SIZE(kept.ptr()));
             for (Py_ssize_t i = 0; i < PyList_GET_SIZE(kept.ptr()); ++i) {
               // A borrowed reference, valid because kept holds the instrument throughout the
               // loop.
               py::handle ins = PyList_GET_ITEM(kept.ptr(), i);
               py::list row(5);
               for (std::size_t k = 0; k < 5; ++k) row[k] = tv::attr(ins, *fields[k]);
               rows[static_cast<std::size_t>(i)] = row;
             }
             py::list columns;
             for (const char* col : kTableColumns) columns.append(py::str(col));
             // kw_columns names the last argument, making this DataFrame(rows, columns=columns);
             // an empty result therefore still carries its five column titles.
             return tv::vcall(frame, {rows, columns}, api->kw_columns);
           },
           kAllInstrumentsDoc});

  publish(m, *api,
          {"instruments",
           {"id_or_symbols"},
           kTradingPhasesWithInit,
           [](const Api& a) {
             // Checks only the container, not what is inside it; the codes themselves are left to
             // the data proxy.
             return std::vector<Rule>{
                 Rule(a, "id_or_symbols").then("is_instance_of", py::make_tuple(str_type(), a.g.get(a.n.Iterable)))};
           },
           [api](tv::Call& c) {
             // Passed on untouched, so whether one instrument or a list comes back is decided by
             // the data proxy.
             return tv::call_method(tv::attr(api->environment(), api->n.data_proxy), api->n.instruments, c[0]);
           },
           kInstrumentsDoc});

  // Neither lookup supplies a docstring, so the doc field keeps its default.
  publish_code_lookup(m, api, {"sector", "SectorCodeItem", &Names::to_sector_name, &Names::name, &Names::sector});
  publish_code_lookup(m, api,
                      {"industry", "IndustryCodeItem", &Names::to_industry_code, &Names::code, &Names::industry});

  publish(m, *api,
          {"get_trading_dates",
           {"start_date", "end_date"},
           kTradingPhasesWithInit,
           [](const Api& a) {
             // Unlike the date of all_instruments, neither bound has a default or may be None.
             return std::vector<Rule>{Rule(a, "start_date").then("is_valid_date", py::arg("ignore_none") = false),
                                      Rule(a, "end_date").then("is_valid_date", py::arg("ignore_none") = false)};
           },
           [api](tv::Call& c) {
             // The dates are forwarded as given, without the Timestamp conversion used in
             // all_instruments, so '2016-05-05' reaches the data proxy as text.
             return tv::call_method(tv::attr(api->environment(), api->n.data_proxy), api->n.get_trading_dates, c[0],
                                    c[1]);
           },
           kTradingDatesDoc});

  publish(m, *api,
          {"get_previous_trading_date",
           {"date", {"n", 1}},
           kTradingPhasesWithInit,
           date_and_count_rules,
           [api](tv::Call& c) {
             // With n left at 1, date='2016-05-02' asks for the nearest earlier trading day,
             // 2016-04-29 in the docstring's example.
             return tv::call_method(tv::attr(api->environment(), api->n.data_proxy), api->n.get_previous_trading_date,
                                    c[0], c[1]);
           },
           kPreviousTradingDateDoc});

  publish(m, *api,
          {"get_next_trading_date",
           {"date", {"n", 1}},
           kTradingPhasesWithInit,
           date_and_count_rules,
           [api](tv::Call& c) {
             // Mirrors the function above but counts forward: '2016-05-01' with n at 1 gives
             // 2016-05-03 in the docstring's example.
             return tv::call_method(tv::attr(api->environment(), api->n.data_proxy), api->n.get_next_trading_date, c[0],
                                    c[1]);
           },
           kNextTradingDateDoc});
}

}  // namespace lorvane

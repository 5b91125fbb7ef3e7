// talvery.const: the package's shared enumerations and futures-symbol constants.
//
// Every enumeration is a real enum.Enum subclass made through EnumMeta, so
// members, lookups, pickling and printing are exactly the standard ones; the
// only behaviour of our own is CustomEnum.__repr__.
#include <pybind11/pybind11.h>

#include <cstddef>

#include "toolkit/pyclass.hpp"

namespace py = pybind11;

namespace {

// Pickle finds a class by its module and name, so this must stay the path under which the
// extension is imported.
constexpr const char* kModule = "talvery.const";

// One member row: its name and, for text-valued enumerations, its value
// (nullptr: the value is the member's own name).
struct TextMember {
  const char* name;
  const char* value = nullptr;
};

struct IntMember {
  const char* name;
  long value;
};

// Text-valued enumerations share one table shape.
struct TextEnum {
  // A view that owns nothing: `members` points into one of the static tables below, which live as
  // long as the module.
  const char* name;
  const TextMember* members;
  std::size_t count;
};

// The row count is deduced from the array type, so adding a row to a table needs no count changed
// elsewhere.
template <std::size_t N>
constexpr TextEnum text_enum(const char* name, const TextMember (&rows)[N]) {
  return TextEnum{name, rows, N};
}

// The names are what code refers to, as the phase lists in trading.cpp do; the values are display
// texts. Values must stay distinct within a table, since Enum turns a repeated value into an alias
// of the earlier member.
const TextMember EXECUTION_PHASE[] = {
    {"GLOBAL", "[全局]"},
    {"ON_INIT", "[程序初始化]"},
    {"BEFORE_TRADING", "[日内交易前]"},
    {"OPEN_AUCTION", "[集合竞价]"},
    {"ON_BAR", "[盘中 handle_bar 函数]"},
    {"ON_TICK", "[盘中 handle_tick 函数]"},
    {"AFTER_TRADING", "[日内交易后]"},
    {"FINALIZED", "[程序结束]"},
    {"SCHEDULED", "[scheduler函数内]"},
};
const TextMember RUN_TYPE[] = {{"BACKTEST"}, {"PAPER_TRADING"}, {"LIVE_TRADING"}};
const TextMember BAR_STATUS[] = {{"LIMIT_UP"}, {"LIMIT_DOWN"}, {"NORMAL"}, {"ERROR"}};
const TextMember MATCHING_TYPE[] = {{"CURRENT_BAR_CLOSE"},
                                    {"NEXT_BAR_OPEN"},
                                    {"NEXT_TICK_LAST"},
                                    {"NEXT_TICK_BEST_OWN"},
                                    {"NEXT_TICK_BEST_COUNTERPARTY"}};
const TextMember ORDER_TYPE[] = {{"MARKET"}, {"LIMIT"}};
const TextMember ORDER_STATUS[] = {{"PENDING_NEW"}, {"ACTIVE"},         {"FILLED"},
                                   {"REJECTED"},    {"PENDING_CANCEL"}, {"CANCELLED"}};
const TextMember SIDE[] = {{"BUY"}, {"SELL"}};
const TextMember POSITION_EFFECT[] = {{"OPEN"}, {"CLOSE"}, {"CLOSE_TODAY"}};
const TextMember EXC_TYPE[] = {{"USER_EXC"}, {"SYSTEM_EXC"}, {"NOTSET"}};
// PUBLIC_FUND is the one row here with a value of its own: lookup by value needs "PublicFund",
// while lookup by name needs "PUBLIC_FUND".
const TextMember INSTRUMENT_TYPE[] = {{"CS"},   {"FUTURE"},   {"OPTION"},  {"ETF"},     {"LOF"},
                                      {"INDX"}, {"FENJI_MU"}, {"FENJI_A"}, {"FENJI_B"}, {"PUBLIC_FUND", "PublicFund"}};
const TextMember PERSIST_MODE[] = {{"ON_CRASH"}, {"REAL_TIME"}, {"ON_NORMAL_EXIT"}};
// MARGIN_TYPE and COMMISSION_TYPE carry the same texts but are separate classes, so
// MARGIN_TYPE.BY_MONEY does not equal COMMISSION_TYPE.BY_MONEY.
const TextMember MARGIN_TYPE[] = {{"BY_MONEY"}, {"BY_VOLUME"}};
const TextMember COMMISSION_TYPE[] = {{"BY_MONEY"}, {"BY_VOLUME"}};
const TextMember EXIT_CODE[] = {{"EXIT_SUCCESS"}, {"EXIT_USER_ERROR"}, {"EXIT_INTERNAL_ERROR"}};
// The values are lower case, so HEDGE_TYPE("hedge") and HEDGE_TYPE["HEDGE"] both find the same
// member.
const TextMember HEDGE_TYPE[] = {{"HEDGE", "hedge"}, {"SPECULATION", "speculation"}, {"ARBITRAGE", "arbitrage"}};
const TextMember CURRENCY[] = {{"CNY"}, {"USD"}, {"EUR"}, {"HKD"}, {"GBP"}, {"JPY"}, {"KRW"}, {"CAD"}, {"AUD"},
                               {"CHF"}, {"SGD"}, {"MYR"}, {"IDR"}, {"NZD"}, {"VND"}, {"THB"}, {"PHP"}};

// These become plain Enum members, not IntEnum ones: STOCK == 2 is false and the number has to be
// read from `.value`. The strategy context uses the member's name, such as "STOCK", as its key
// into the accounts.
const IntMember DEFAULT_ACCOUNT_TYPE[] = {{"TOTAL", 0}, {"BENCHMARK", 1}, {"STOCK", 2}, {"FUTURE", 3}, {"OPTION", 4}};
const IntMember DAYS_CNT[] = {{"DAYS_A_YEAR", 365}, {"TRADING_DAYS_A_YEAR", 252}};

const char* const kDefaultAccountTypeDoc =
    "\n"
    "    *   关于 ACCOUNT_TYPE，目前主要表示为交易账户。STOCK / FUTURE / OPTION 目前均表示为中国 对应的交易账户。\n"
    "    *   ACCOUNT_TYPE 不区分交易所，比如 A 股区分上海交易所和深圳交易所，但对应的都是一个账户，因此统一为 STOCK\n"
    "    *   目前暂时不添加其他 DEFAULT_ACCOUNT_TYPE 类型，如果需要增加自定义账户及类型，请参考源码\n"
    "    ";

// Letters only and in upper case. Membership tests on the resulting list are case-sensitive, so
// "RB" is found and "rb" is not.
const char* const kNightTradingNs[] = {"CU", "AL", "ZN", "PB", "SN", "NI", "RB", "HC", "BU", "RU",
                                       "AU", "AG", "Y",  "M",  "A",  "B",  "P",  "J",  "JM", "I",
                                       "CF", "SR", "OI", "MA", "ZC", "FG", "RM", "CY", "TA"};

// The printed form of a member: "ENUM.MEMBER".
py::str custom_enum_repr(py::handle self) {
  // The class is taken from the member itself, so this one function, inherited from CustomEnum,
  // serves every enumeration: SIDE's BUY prints as SIDE.BUY instead of the standard <SIDE.BUY:
  // 'BUY'>.
  py::str cls_name = py::getattr(py::getattr(self, "__class__"), "__name__");
  py::str member = py::getattr(self, "_name_");
  return py::str("{}.{}").format(cls_name, member);
}

tv::ClassBuilder enum_builder(const char* name, py::handle base) {
  return tv::ClassBuilder(kModule, name, py::make_tuple(base));
}

// Members are added in table order, which is their iteration order.
void add_text_enum(py::module_& m, py::handle base, const TextEnum& e) {
  tv::ClassBuilder b = enum_builder(e.name, base);
  for (std::size_t i = 0; i < e.count; ++i) {
    const TextMember& row = e.members[i];
    // A row without a value uses its name: {"CS"} gives CS the value "CS", while {"HEDGE",
    // "hedge"} gives HEDGE the value "hedge".
    b.attr(row.name, py::str(row.value ? row.value : row.name));
  }
  // The attribute name must equal the class name, or pickle could not find the class again through
  // the module.
  m.attr(e.name) = b.build();
}

template <std::size_t N>
void add_int_enum(py::module_& m, py::handle base, const char* name, const IntMember (&rows)[N],
                  const char* doc = nullptr) {
  tv::ClassBuilder b = enum_builder(name, base);
  // Enum does not make members of double-underscore names, so this sets the class documentation
  // and adds nothing to the iteration.
  if (doc) b.attr("__doc__", py::str(doc));
  for (const IntMember& row : rows) b.attr(row.name, py::int_(row.value));
  m.attr(name) = b.build();
}

}  // namespace

PYBIND11_MODULE(const, m) {
  py::object Enum = py::module_::import("enum").attr("Enum");
  m.attr("Enum") = Enum;

  // CustomEnum has to be built first, as it is the base of each enumeration below. It must stay
  // without members, because Python refuses to subclass an Enum that has any.
  tv::ClassBuilder custom = enum_builder("CustomEnum", Enum);
  custom.def("__repr__", &custom_enum_repr);
  py::object CustomEnum = custom.build();
  m.attr("CustomEnum") = CustomEnum;

  add_text_enum(m, CustomEnum, text_enum("EXECUTION_PHASE", EXECUTION_PHASE));
  add_text_enum(m, CustomEnum, text_enum("RUN_TYPE", RUN_TYPE));
  add_int_enum(m, CustomEnum, "DEFAULT_ACCOUNT_TYPE", DEFAULT_ACCOUNT_TYPE, kDefaultAccountTypeDoc);
  add_text_enum(m, CustomEnum, text_enum("BAR_STATUS", BAR_STATUS));
  add_text_enum(m, CustomEnum, text_enum("MATCHING_TYPE", MATCHING_TYPE));
  add_text_enum(m, CustomEnum, text_enum("ORDER_TYPE", ORDER_TYPE));
  add_text_enum(m, CustomEnum, text_enum("ORDER_STATUS", ORDER_STATUS));
  add_text_enum(m, CustomEnum, text_enum("SIDE", SIDE));
  add_text_enum(m, CustomEnum, text_enum("POSITION_EFFECT", POSITION_EFFECT));
  add_text_enum(m, CustomEnum, text_enum("EXC_TYPE", EXC_TYPE));
  add_text_enum(m, CustomEnum, text_enum("INSTRUMENT_TYPE", INSTRUMENT_TYPE));
  add_text_enum(m, CustomEnum, text_enum("PERSIST_MODE", PERSIST_MODE));
  add_text_enum(m, CustomEnum, text_enum("MARGIN_TYPE", MARGIN_TYPE));
  add_text_enum(m, CustomEnum, text_enum("COMMISSION_TYPE", COMMISSION_TYPE));
  add_text_enum(m, CustomEnum, text_enum("EXIT_CODE", EXIT_CODE));
  add_text_enum(m, CustomEnum, text_enum("HEDGE_TYPE", HEDGE_TYPE));
  add_int_enum(m, CustomEnum, "DAYS_CNT", DAYS_CNT);
  add_text_enum(m, CustomEnum, text_enum("CURRENCY", CURRENCY));

  // The doubled backslash reaches Python as \d. Group 1 captures the letters before the digits, so
  // "RB1810" yields "RB", and a symbol without digits does not match.
  m.attr("UNDERLYING_SYMBOL_PATTERN") = py::str("([a-zA-Z]+)\\d+");
  // Python receives an ordinary list built from the table, so changes made to it there do not
  // reach the C++ array.
  py::list night;
  for (const char* s : kNightTradingNs) night.append(py::str(s));
  m.attr("NIGHT_TRADING_NS") = night;
}

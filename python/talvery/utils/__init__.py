"""Small helpers shared by the run and the core."""

# record type text -> INSTRUMENT_TYPE member name, where the two differ
_TYPE_NAMES = {
    "CS": "CS",
    "Future": "FUTURE",
    "Option": "OPTION",
    "FenjiMu": "FENJI_MU",
    "FenjiA": "FENJI_A",
    "FenjiB": "FENJI_B",
    "PublicFund": "PUBLIC_FUND",
}


def instrument_type_str2enum(type_str):
    """The INSTRUMENT_TYPE member of an instrument record's ``type`` text."""
    from talvery.const import INSTRUMENT_TYPE
    name = _TYPE_NAMES.get(type_str)
    if name is not None:
        return INSTRUMENT_TYPE[name]
    try:
        return INSTRUMENT_TYPE(type_str)
    except (ValueError, TypeError):
        raise ValueError("unknown instrument type: {!r}".format(type_str))


def _code_items(class_name, item_attr):
    """The items of SectorCode or IndustryCode, [] when that module is not there."""
    try:
        import talvery.model.instrument as instrument
    except ImportError:
        return []
    table = getattr(instrument, class_name, None)
    return [v for k, v in vars(table).items() if not k.startswith("_") and hasattr(v, item_attr)] if table else []


def to_sector_name(code):
    """The sector name that the data proxy's ``sector`` accepts ("Energy").

    Takes a sector item, or a text naming the sector by its name, its
    English or its Chinese name; any other text is returned unchanged.
    """
    if not isinstance(code, str):
        name = getattr(code, "name", None)
        return name if name is not None else code
    wanted = code.strip()
    low = wanted.lower()
    for item in _code_items("SectorCode", "en"):
        if wanted == item.name or wanted == item.cn or low == item.en.lower() or low == item.name.lower():
            return item.name
    return code


def to_industry_code(code):
    """The industry code that the data proxy's ``industry`` accepts ("C39").

    Takes an industry item, or a text holding the code or the industry's
    Chinese name; any other text is returned unchanged.
    """
    if not isinstance(code, str):
        value = getattr(code, "code", None)
        return value if value is not None else code
    wanted = code.strip()
    for item in _code_items("IndustryCode", "code"):
        if wanted.upper() == item.code or wanted == item.name:
            return item.code
    return code


def unwrapper(func):
    """The innermost function under a chain of ``__wrapped__`` attributes.

    A chain that leads back to a function already passed (or runs longer
    than the recursion limit) raises ValueError naming ``func``, as
    ``inspect.unwrap`` does.
    """
    import sys
    seen = {id(func)}
    chain = [func]              # keeps the ids in ``seen`` from being reused
    limit = sys.getrecursionlimit()
    f = func
    while True:
        inner = getattr(f, "__wrapped__", None)
        if inner is None:
            return f
        if id(inner) in seen or len(seen) >= limit:
            raise ValueError("wrapper loop when unwrapping {!r}".format(func))
        seen.add(id(inner))
        chain.append(inner)
        f = inner


_next_id = 1


def id_gen(start=1):
    """An endless iterator of ids.

    Every iterator draws from one process-wide counter, so no id is handed
    out twice however many iterators are made; ``start`` is a lower bound.
    """
    global _next_id
    while True:
        if _next_id < start:
            _next_id = start
        value = _next_id
        _next_id += 1
        yield value

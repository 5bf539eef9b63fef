// The cursor function of the import tests: returns its argument plus 1000.
extern "C" int vek_fixture_cursor(int value) { return value + 1000; }
extern "C" int vek_fixture_other(int value) { return value + 2000; }

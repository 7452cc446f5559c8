// Defines one empty external function, giving this source a symbol to link.
void dc_app_test_support_anchor() {}

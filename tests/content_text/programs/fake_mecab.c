/* A library named like MeCab's that lacks its tagger factory. */
int fake_mecab_marker(void) { return 42; }

#include "kvap/kvap.h"

int main(int ac, char **av) { return kvap_main(ac, av); }

// A shared library that is not a device plug-in: it lacks get_providers.
extern "C" int not_a_plugin() { return 0; }

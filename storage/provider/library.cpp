// libNodeProvider.so: node_provider_upper (the exports are in
// node_provider_api.cpp, node_provider_sync.cpp and node_provider_c.cpp)
// linked whole; nothing of its own.

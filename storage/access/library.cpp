// libNodeAccess.so: the core (core/exports.cpp holds the exports) linked
// whole; nothing of its own.

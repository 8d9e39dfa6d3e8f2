# Compiler flags shared by every target, and the three build configurations:
#   REPLAYER_SANITIZE=""        normal build
#   REPLAYER_SANITIZE=address   AddressSanitizer + UndefinedBehaviorSanitizer
#   REPLAYER_SANITIZE=thread    ThreadSanitizer (runs the tests labelled tsan)
option(REPLAYER_WERROR "Treat warnings as errors" OFF)
set(REPLAYER_SANITIZE "" CACHE STRING "Sanitizer configuration: empty, address or thread")
set_property(CACHE REPLAYER_SANITIZE PROPERTY STRINGS "" address thread)

add_compile_options(-Wall -Wextra -Wno-unused-parameter)
if(REPLAYER_WERROR)
  add_compile_options(-Werror)
endif()

if(REPLAYER_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(REPLAYER_SANITIZE STREQUAL "thread")
  # -Wno-tsan: GCC warns that ThreadSanitizer does not model standalone
  # fences; the few we use pair with shared_ptr releases, which it does see.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
elseif(NOT REPLAYER_SANITIZE STREQUAL "")
  message(FATAL_ERROR "REPLAYER_SANITIZE must be empty, address or thread")
endif()

# Nothing is visible from a shared library but what its export macro marks,
# and calls inside a library never go through the symbol table.
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_C_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
add_link_options(-Wl,--as-needed)

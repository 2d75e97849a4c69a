# The narrow-path guard of the Windows tree.
#
# On mingw-w64 a std::filesystem::path made from narrow text (std::string,
# std::string_view, const char*) reads the bytes through the C runtime's
# locale, one letter per byte; path::string() gives UTF-8, which a narrow
# system call (fopen, a narrow fstream name, an ...A function) reads in the
# ANSI code page. Either way UTF-8 text with letters outside ASCII becomes
# another file name. Text and paths meet only in base/utf8.h
# (base::utf8::to_path and base::utf8::path_text, over char8_t).
#
# The guard makes every other meeting a compile error in this tree: a copy of
# the toolchain's own <bits/fs_path.h>, placed on the include path before it,
# declares those conversions deprecated (string literals, which only ever hold
# ASCII names here, stay allowed), and -Werror=deprecated-declarations turns
# each use into an error at the line that makes it.

option(TESSAL_NARROW_PATH_GUARD "Refuse std::filesystem::path made from narrow text (Windows tree)" ON)

function(tessal_narrow_path_guard)
  if(NOT (WIN32 AND CMAKE_CROSSCOMPILING AND TESSAL_NARROW_PATH_GUARD))
    return()
  endif()
  execute_process(
    COMMAND ${CMAKE_CXX_COMPILER} -std=c++20 -x c++ -E -H -
    INPUT_FILE "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/narrow_path_guard_probe.cpp"
    OUTPUT_QUIET ERROR_VARIABLE included RESULT_VARIABLE failed)
  string(REGEX MATCH "[^ \n]*/bits/fs_path\\.h" original "${included}")
  if(failed OR NOT original OR NOT EXISTS "${original}")
    message(FATAL_ERROR "narrow-path guard: the toolchain's bits/fs_path.h was not found "
                        "(-DTESSAL_NARROW_PATH_GUARD=OFF builds without the guard)")
  endif()
  file(READ "${original}" text)

  set(narrow_check [=[
    // Narrow text that is not a string literal (added by Tessal's build).
    template<typename _Source>
      static constexpr bool __tessal_narrow
	= !is_array_v<_Source>
	  && is_same_v<__detail::__source_value_t<_Source>, char>;

#define __TESSAL_NARROW_PATH [[deprecated("narrow text in the ANSI code page: convert through base/utf8.h")]]
    template<typename _Source,
	     typename _Require = __detail::_Path<_Source>>
      requires requires { typename __detail::_Path<_Source>; } && __tessal_narrow<_Source>
      __TESSAL_NARROW_PATH
      path(_Source const& __source, format = auto_format)
      : _M_pathname(_S_convert(__detail::__effective_range(__source)))
      { _M_split_cmpts(); }

    template<typename _Source>
      requires requires { typename __detail::_Path<_Source>; } && __tessal_narrow<_Source>
      __TESSAL_NARROW_PATH __detail::_Path<_Source>&
      operator=(_Source const& __source)
      { return *this = path(__source); }

    template<typename _Source>
      requires requires { typename __detail::_Path<_Source>; } && __tessal_narrow<_Source>
      __TESSAL_NARROW_PATH __detail::_Path<_Source>&
      operator/=(_Source const& __source)
      {
	_M_append(_S_convert(__detail::__effective_range(__source)));
	return *this;
      }

    template<typename _Source>
      requires requires { typename __detail::_Path<_Source>; } && __tessal_narrow<_Source>
      __TESSAL_NARROW_PATH __detail::_Path<_Source>&
      operator+=(_Source const& __x)
      {
	_M_concat(_S_convert(__detail::__effective_range(__x)));
	return *this;
      }

    ~path() = default;]=])

  # (Each piece holds semicolons: no CMake lists here.)
  macro(replace_once anchor replacement)
    string(FIND "${text}" "${anchor}" at)
    if(at EQUAL -1)
      message(FATAL_ERROR "narrow-path guard: \"${anchor}\" is not in ${original} "
                          "(-DTESSAL_NARROW_PATH_GUARD=OFF builds without the guard)")
    endif()
    string(REPLACE "${anchor}" "${replacement}" text "${text}")
  endmacro()
  replace_once("    ~path() = default;" "${narrow_check}")
  replace_once("    std::string    string() const;"
               "    __TESSAL_NARROW_PATH std::string    string() const;")
  replace_once("    std::string    generic_string() const;"
               "    __TESSAL_NARROW_PATH std::string    generic_string() const;")

  set(folder "${CMAKE_BINARY_DIR}/narrow-path-guard")
  file(WRITE "${folder}/bits/fs_path.h.new" "${text}")
  file(COPY_FILE "${folder}/bits/fs_path.h.new" "${folder}/bits/fs_path.h" ONLY_IF_DIFFERENT)
  file(REMOVE "${folder}/bits/fs_path.h.new")
  include_directories(BEFORE SYSTEM "${folder}")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Werror=deprecated-declarations>)
endfunction()

tessal_narrow_path_guard()

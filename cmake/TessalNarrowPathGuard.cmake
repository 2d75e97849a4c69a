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
# declares those conversions deprecated, and -Werror=deprecated-declarations
# turns each use into an error at the line that makes it. Every form is
# refused: the constructors (from a string, a view, a pointer, a runtime char
# array, an iterator pair, with or without a locale), =, /=, +=, append,
# assign and concat with narrow text or a char, string() and generic_string()
# (and their string<char>() forms), and reading a path from a narrow stream.
# Writing one to a narrow stream stays allowed (it is text, not a name). The
# same conversions made inside the library's own templates (make_unique,
# emplace_back, optional's in_place, where no deprecation is reported) stop
# the compile at a static_assert with the same reason.
#
# A constant char array (a string literal, which only ever holds an ASCII
# name here) has the type a runtime array reached through a const reference
# (or a const char(&)[N] parameter) has, so no overload can tell the two
# apart: such arrays stay allowed, and the conversion refuses at run time
# (filesystem_error with the same reason) any text outside ASCII, the only
# text on which the ANSI code page and UTF-8 differ. The guard's test
# (tools/narrow_path_guard_test.py, in ctest as narrow_path_guard_tests)
# compiles each form, and where wine runs, runs the ones refused at run time.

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
    // Narrow text that is not a string literal (added by Tessal's build): a
    // string, a string view, a pointer, or iterators over char. A runtime
    // array of char is refused by the overloads below that take one; a const
    // one (a literal, or what a const reference reaches) has its text checked
    // as it is converted. Each refused form's body holds a static_assert, for
    // the conversions the library's own templates make.
    template<typename _Source>
      static constexpr bool __tessal_narrow
	= !is_array_v<_Source>
	  && is_same_v<__detail::__source_value_t<_Source>, char>;
    template<typename _InputIterator>
      static constexpr bool __tessal_narrow_range
	= is_same_v<remove_cv_t<typename iterator_traits<_InputIterator>::value_type>, char>;

    // A char array, const (a string literal) or not.
    template<typename _Source>
      static constexpr bool __tessal_char_array
	= is_array_v<_Source> && is_same_v<remove_cv_t<remove_extent_t<_Source>>, char>;
    // False, for a static_assert that holds in no instantiation.
    template<typename... _Tp>
      static constexpr bool __tessal_never = false;
    template<size_t _Nm>
      static constexpr bool __tessal_never_size = false;

#define __TESSAL_REASON "narrow text in the ANSI code page: convert through base/utf8.h"
#define __TESSAL_NARROW_PATH [[deprecated(__TESSAL_REASON)]]
    template<typename _Source,
	     typename _Require = __detail::_Path<_Source>>
      requires requires { typename __detail::_Path<_Source>; } && __tessal_narrow<_Source>
      __TESSAL_NARROW_PATH
      path(_Source const& __source, format = auto_format)
      : _M_pathname(_S_convert(__detail::__effective_range(__source)))
      { static_assert(__tessal_never<_Source>, __TESSAL_REASON); _M_split_cmpts(); }

    template<typename _InputIterator,
	     typename _Require = __detail::_Path2<_InputIterator>>
      requires __tessal_narrow_range<_InputIterator>
      __TESSAL_NARROW_PATH
      path(_InputIterator __first, _InputIterator __last, format = auto_format)
      : _M_pathname(_S_convert(__detail::__string_from_range(__first, __last)))
      { static_assert(__tessal_never<_InputIterator>, __TESSAL_REASON); _M_split_cmpts(); }

    template<size_t _Nm>
      __TESSAL_NARROW_PATH
      path(char (&__source)[_Nm], format = auto_format)
      : _M_pathname(_S_convert(__detail::__effective_range(__source)))
      { static_assert(__tessal_never_size<_Nm>, __TESSAL_REASON); _M_split_cmpts(); }

    template<typename _Source,
	     typename _Require = __detail::_Path<_Source>,
	     typename _Require2 = __detail::__value_type_is_char<_Source>>
      requires requires { typename __detail::_Path<_Source>; }
      __TESSAL_NARROW_PATH
      path(_Source const& __src, const locale& __loc, format = auto_format)
      : _M_pathname(_S_convert_loc(__detail::__effective_range(__src), __loc))
      { static_assert(__tessal_never<_Source>, __TESSAL_REASON); _M_split_cmpts(); }

    template<typename _InputIterator,
	     typename _Require = __detail::_Path2<_InputIterator>,
	     typename _Req2 = __detail::__value_type_is_char<_InputIterator>>
      requires __tessal_narrow_range<_InputIterator>
      __TESSAL_NARROW_PATH
      path(_InputIterator __first, _InputIterator __last, const locale& __loc,
	   format = auto_format)
      : _M_pathname(_S_convert_loc(__first, __last, __loc))
      { static_assert(__tessal_never<_InputIterator>, __TESSAL_REASON); _M_split_cmpts(); }

    template<typename _Source>
      requires requires { typename __detail::_Path<_Source>; } && __tessal_narrow<_Source>
      __TESSAL_NARROW_PATH __detail::_Path<_Source>&
      operator=(_Source const& __source)
      { static_assert(__tessal_never<_Source>, __TESSAL_REASON); return *this = path(__source); }

    template<size_t _Nm>
      __TESSAL_NARROW_PATH path&
      operator=(char (&__source)[_Nm])
      { static_assert(__tessal_never_size<_Nm>, __TESSAL_REASON); return *this = path(__source); }

    template<typename _Source>
      requires requires { typename __detail::_Path<_Source>; } && __tessal_narrow<_Source>
      __TESSAL_NARROW_PATH __detail::_Path<_Source>&
      assign(_Source const& __source)
      { static_assert(__tessal_never<_Source>, __TESSAL_REASON); return *this = path(__source); }

    template<size_t _Nm>
      __TESSAL_NARROW_PATH path&
      assign(char (&__source)[_Nm])
      { static_assert(__tessal_never_size<_Nm>, __TESSAL_REASON); return *this = path(__source); }

    template<typename _InputIterator>
      requires __tessal_narrow_range<_InputIterator>
      __TESSAL_NARROW_PATH __detail::_Path2<_InputIterator>&
      assign(_InputIterator __first, _InputIterator __last)
      { static_assert(__tessal_never<_InputIterator>, __TESSAL_REASON); return *this = path(__first, __last); }

    template<typename _Source>
      requires requires { typename __detail::_Path<_Source>; } && __tessal_narrow<_Source>
      __TESSAL_NARROW_PATH __detail::_Path<_Source>&
      operator/=(_Source const& __source)
      { static_assert(__tessal_never<_Source>, __TESSAL_REASON);
	_M_append(_S_convert(__detail::__effective_range(__source)));
	return *this;
      }

    template<size_t _Nm>
      __TESSAL_NARROW_PATH path&
      operator/=(char (&__source)[_Nm])
      { static_assert(__tessal_never_size<_Nm>, __TESSAL_REASON);
	_M_append(_S_convert(__detail::__effective_range(__source)));
	return *this;
      }

    template<typename _Source>
      requires requires { typename __detail::_Path<_Source>; } && __tessal_narrow<_Source>
      __TESSAL_NARROW_PATH __detail::_Path<_Source>&
      append(_Source const& __source)
      { static_assert(__tessal_never<_Source>, __TESSAL_REASON);
	_M_append(_S_convert(__detail::__effective_range(__source)));
	return *this;
      }

    template<size_t _Nm>
      __TESSAL_NARROW_PATH path&
      append(char (&__source)[_Nm])
      { static_assert(__tessal_never_size<_Nm>, __TESSAL_REASON);
	_M_append(_S_convert(__detail::__effective_range(__source)));
	return *this;
      }

    template<typename _InputIterator>
      requires __tessal_narrow_range<_InputIterator>
      __TESSAL_NARROW_PATH __detail::_Path2<_InputIterator>&
      append(_InputIterator __first, _InputIterator __last)
      { static_assert(__tessal_never<_InputIterator>, __TESSAL_REASON);
	_M_append(_S_convert(__detail::__string_from_range(__first, __last)));
	return *this;
      }

    template<typename _Source>
      requires requires { typename __detail::_Path<_Source>; } && __tessal_narrow<_Source>
      __TESSAL_NARROW_PATH __detail::_Path<_Source>&
      operator+=(_Source const& __x)
      { static_assert(__tessal_never<_Source>, __TESSAL_REASON);
	_M_concat(_S_convert(__detail::__effective_range(__x)));
	return *this;
      }

    template<size_t _Nm>
      __TESSAL_NARROW_PATH path&
      operator+=(char (&__x)[_Nm])
      { static_assert(__tessal_never_size<_Nm>, __TESSAL_REASON);
	_M_concat(_S_convert(__detail::__effective_range(__x)));
	return *this;
      }

    template<typename _CharT>
      requires is_same_v<_CharT, char>
      __TESSAL_NARROW_PATH __detail::_Path2<_CharT*>&
      operator+=(_CharT __x)
      { static_assert(__tessal_never<_CharT>, __TESSAL_REASON);
	_M_concat(_S_convert(&__x, &__x + 1));
	return *this;
      }

    template<typename _Source>
      requires requires { typename __detail::_Path<_Source>; } && __tessal_narrow<_Source>
      __TESSAL_NARROW_PATH __detail::_Path<_Source>&
      concat(_Source const& __x)
      { static_assert(__tessal_never<_Source>, __TESSAL_REASON);
	_M_concat(_S_convert(__detail::__effective_range(__x)));
	return *this;
      }

    template<size_t _Nm>
      __TESSAL_NARROW_PATH path&
      concat(char (&__x)[_Nm])
      { static_assert(__tessal_never_size<_Nm>, __TESSAL_REASON);
	_M_concat(_S_convert(__detail::__effective_range(__x)));
	return *this;
      }

    template<typename _InputIterator>
      requires __tessal_narrow_range<_InputIterator>
      __TESSAL_NARROW_PATH __detail::_Path2<_InputIterator>&
      concat(_InputIterator __first, _InputIterator __last)
      { static_assert(__tessal_never<_InputIterator>, __TESSAL_REASON);
	_M_concat(_S_convert(__detail::__string_from_range(__first, __last)));
	return *this;
      }

    template<typename _CharT, typename _Traits = std::char_traits<_CharT>,
	     typename _Allocator = std::allocator<_CharT>>
      requires is_same_v<_CharT, char>
      __TESSAL_NARROW_PATH std::basic_string<_CharT, _Traits, _Allocator>
      string(const _Allocator& __a = _Allocator()) const
      { return _S_str_convert<_CharT, _Traits>(_M_pathname, __a); }

    template<typename _CharT, typename _Traits = std::char_traits<_CharT>,
	     typename _Allocator = std::allocator<_CharT>>
      requires is_same_v<_CharT, char>
      __TESSAL_NARROW_PATH std::basic_string<_CharT, _Traits, _Allocator>
      generic_string(const _Allocator& __a = _Allocator()) const
      { return path(generic_wstring()).string<_CharT, _Traits, _Allocator>(__a); }

    template<typename _Traits>
      __TESSAL_NARROW_PATH friend std::basic_istream<char, _Traits>&
      operator>>(std::basic_istream<char, _Traits>& __is, path& __p)
      { static_assert(__tessal_never<_Traits>, __TESSAL_REASON);
	std::basic_string<char, _Traits> __tmp;
	if (__is >> std::quoted(__tmp))
	  __p = std::move(__tmp);
	return __is;
      }

    // A const char array: allowed, its text checked (see the file's head).
    template<typename _Source,
	     typename _Require = __detail::_Path<_Source>>
      requires requires { typename __detail::_Path<_Source>; } && __tessal_char_array<_Source>
      path(_Source const& __source, format = auto_format)
      : _M_pathname(_S_convert(__detail::__tessal_ascii(__detail::__effective_range(__source))))
      { _M_split_cmpts(); }

    template<typename _Source>
      requires requires { typename __detail::_Path<_Source>; } && __tessal_char_array<_Source>
      __detail::_Path<_Source>&
      operator=(_Source const& __source)
      { return *this = path(__source); }

    template<typename _Source>
      requires requires { typename __detail::_Path<_Source>; } && __tessal_char_array<_Source>
      __detail::_Path<_Source>&
      assign(_Source const& __source)
      { return *this = path(__source); }

    template<typename _Source>
      requires requires { typename __detail::_Path<_Source>; } && __tessal_char_array<_Source>
      __detail::_Path<_Source>&
      operator/=(_Source const& __source)
      { return append(__source); }

    template<typename _Source>
      requires requires { typename __detail::_Path<_Source>; } && __tessal_char_array<_Source>
      __detail::_Path<_Source>&
      append(_Source const& __source)
      {
	_M_append(_S_convert(__detail::__tessal_ascii(__detail::__effective_range(__source))));
	return *this;
      }

    template<typename _Source>
      requires requires { typename __detail::_Path<_Source>; } && __tessal_char_array<_Source>
      __detail::_Path<_Source>&
      operator+=(_Source const& __x)
      { return concat(__x); }

    template<typename _Source>
      requires requires { typename __detail::_Path<_Source>; } && __tessal_char_array<_Source>
      __detail::_Path<_Source>&
      concat(_Source const& __x)
      {
	_M_concat(_S_convert(__detail::__tessal_ascii(__detail::__effective_range(__x))));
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
  set(ascii_check [=[
namespace __detail
{
  // The text of a constant char array, or a filesystem_error when any of it
  // lies outside ASCII (added by Tessal's build).
  [[noreturn]] inline void __tessal_throw_narrow();
  inline basic_string_view<char>
  __tessal_ascii(basic_string_view<char> __text)
  {
    for (char __c : __text)
      if (static_cast<unsigned char>(__c) >= 0x80)
	__tessal_throw_narrow();
    return __text;
  }
} // namespace __detail

  /// A filesystem path]=])
  set(ascii_throw [=[
  [[noreturn]] inline void
  __tessal_throw_narrow()
  {
    _GLIBCXX_THROW_OR_ABORT(filesystem_error(
	 "narrow text in the ANSI code page: convert through base/utf8.h",
	 std::make_error_code(errc::illegal_byte_sequence)));
  }

  [[noreturn]] inline void
  __throw_conversion_error()]=])
  replace_once("  /// A filesystem path" "${ascii_check}")
  replace_once("  [[noreturn]] inline void\n  __throw_conversion_error()" "${ascii_throw}")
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
  # For the guard's own test (tools/narrow_path_guard_test.py).
  set(TESSAL_NARROW_PATH_GUARD_DIR "${folder}" PARENT_SCOPE)
endfunction()

tessal_narrow_path_guard()

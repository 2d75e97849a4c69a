#!/usr/bin/env bash
# Gives the wine prefix in $WINEPREFIX (its server running) a temp folder and
# a roaming application-data folder whose names hold letters outside ASCII,
# so that the Windows tree's tests run where a user with such a profile name
# runs Tessal. The one name holds both kinds: "Jürgen", which the ANSI code
# page can hold (UTF-8 text read in that code page names another file), and
# "田中太郎", which it cannot (a narrow Win32 or C runtime call loses the
# letters). One name for both keeps the Windows leg to one run of its suite.
# (The tests capture their own output: googletest's capture files and death
# tests go under the ANSI form of the temp folder, which such a name does not
# survive.)
# wine takes TEMP, TMP and APPDATA from the prefix's registry
# (HKCU\Environment), not from the environment it is started in; APPDATA
# again from HKCU\Volatile Environment, which wineboot fills from the shell's
# AppData folder at each start of the server and which wins over
# HKCU\Environment; SHGetKnownFolderPath's AppData comes from User Shell
# Folders. The names go in through a UTF-16 .reg file: a command line would
# pass through the locale's character set.
set -euo pipefail
: "${WINEPREFIX:?WINEPREFIX names the prefix}"
name=${TESSAL_WINE_FOLDER_NAME:-tmp-Jürgen-田中太郎}
base="$WINEPREFIX/unicode-folders"
mkdir -p "$base/$name/temp" "$base/$name/appdata"
# Windows names on wine's Z: drive (which maps "/"), made here: winepath
# would pass them through the locale's character set too.
windows_base="Z:${base//\//\\}\\$name"
temp="$windows_base\\temp"
appdata="$windows_base\\appdata"
reg="$WINEPREFIX/unicode-folders.reg"
escaped_temp=${temp//\\/\\\\}
escaped_appdata=${appdata//\\/\\\\}
{
  printf 'Windows Registry Editor Version 5.00\r\n\r\n'
  printf '[HKEY_CURRENT_USER\\Environment]\r\n'
  printf '"TEMP"="%s"\r\n"TMP"="%s"\r\n"APPDATA"="%s"\r\n\r\n' "$escaped_temp" "$escaped_temp" "$escaped_appdata"
  printf '[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders]\r\n'
  printf '"AppData"="%s"\r\n\r\n' "$escaped_appdata"
  printf '[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\Shell Folders]\r\n'
  printf '"AppData"="%s"\r\n\r\n' "$escaped_appdata"
  printf '[HKEY_CURRENT_USER\\Volatile Environment]\r\n'
  printf '"APPDATA"="%s"\r\n' "$escaped_appdata"
} | iconv -f UTF-8 -t UTF-16LE | { printf '\xff\xfe'; cat; } >"$reg"
wine regedit /S "Z:${reg//\//\\}" </dev/null >/dev/null 2>&1

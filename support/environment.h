// Process environment access by narrow variable names. Values come back as heap copies that
// live until the process ends; an empty value reads as absent.
#pragma once

wchar_t* get_env_wide(const wchar_t* name);
wchar_t* get_env_narrow(const char* name);

// A null value removes the variable. Returns the platform's result.
bool set_env_narrow(const char* name, const wchar_t* value);

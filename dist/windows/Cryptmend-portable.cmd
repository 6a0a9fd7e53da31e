@rem Starts Cryptmend with its settings file beside it (Cryptmend.cfg), not in the profile.
@start "" "%~dp0Cryptmend.exe" /portable %*

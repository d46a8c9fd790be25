@echo off
rem Keeps Tevgate serving a card: starts it again one second after it ends, for ever. The gateway ends
rem whenever a client resets its connection, so it needs this, or another supervisor, to keep serving.
rem Usage: Tevgate-service comPort [logFile]
rem   Tevgate-service 2                         serves COM2, messages on this console
rem   Tevgate-service 2 C:\Tevgate\Tevgate.log  appends the messages to that file
rem RUNNING.txt says how to run it at start-up with Task Scheduler.
setlocal
if "%~1"=="" (
  echo usage: Tevgate-service comPort [logFile]
  exit /b 1
)
:serve
if "%~2"=="" (
  "%~dp0Tevgate.exe" %1
) else (
  "%~dp0Tevgate.exe" %1 >>"%~2" 2>&1
)
echo Tevgate-service: Tevgate ended with status %errorlevel%; starting it again in one second
rem Two echo requests to this computer are one second apart; timeout /t refuses to run without a console.
ping -n 2 127.0.0.1 >nul
goto serve

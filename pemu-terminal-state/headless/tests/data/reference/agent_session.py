# Output an agent session writes: text with colours, progress reports,
# notifications, status records, a title, a redrawn status line and wide
# characters. Recorded with script(1) into agent_session.in.
import sys, time
w = sys.stdout.write
w("\x1b]0;agent: working\x07")
w("\x1b]7501;id=agent:app=demo:state=working:progress=10\x1b\\")
for i in range(30):
    w(f"\x1b[32m✓\x1b[0m step {i:02d} \x1b[2mtook {i * 7 % 13} ms\x1b[0m 中文 ok\r\n")
    w(f"\x1b]9;4;1;{i * 3}\x07")
    sys.stdout.flush()
w("\x1b]9;build finished\x07\x1b]777;notify;Agent;needs input\x1b\\")
w("\x1b[s\x1b[24;1H\x1b[7m status: waiting for input \x1b[0m\x1b[K\x1b[u")
w("\x1b]133;A\x07> \x1b]133;B\x07")
w("\x1b]9;4;0\x07")
sys.stdout.flush()

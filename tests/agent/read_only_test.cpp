#include "core/agent/read_only.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

struct Case {
  std::string_view line;
  bool read_only;
};


template <std::size_t N>
void check_all(const Case (&cases)[N]) {
  for (const Case& c : cases) {
    EXPECT_EQ(hal::agent::is_read_only_command(c.line), c.read_only) << "line: " << c.line;
  }
}

// The classifier's own examples: each keeps its answer, except the pagers and a program run from a
// relative path, which can run anything.
TEST(ReadOnlyCommand, TextualRules) {
  const Case cases[] = {
      {"", false},
      {"   \t ", false},
      {"ls -la /var/log", true},
      {"ls -la > out.txt", false},
      {"ls -la 2>/dev/null", true},
      {"cat /etc/os-release >/dev/null 2>&1", true},
      {"journalctl -u nginx 2>&1 | tail -n 50", true},
      {"date 2>/dev/null", true},
      {"date 2> /dev/null", false},
      {"echo $(whoami)", false},
      {"cat <(ls)", false},
      {"echo `whoami`", false},
      {"echo $HOME", true},
      {"cat /etc/hosts; rm -rf /tmp/x", false},
      {"uptime && df -h", true},
      {"sudo ls", false},
      {"env FOO=1 ls", false},
      {"env", true},
      {"sudo", false},
      {"/usr/bin/ls", true},
      {"FOO=1 ls", false},
      {"grep 'a;b' file", false},
      {"systemctl status nginx", true},
      {"systemctl --no-pager status nginx", true},
      {"systemctl restart nginx", false},
      {"systemctl", false},
      {"service nginx status", false},
      {"docker ps -a", true},
      {"docker logs web", true},
      {"docker rm web", false},
      {"docker", false},
      {"kubectl get pods -A", true},
      {"kubectl delete pod x", false},
      {"find / -name '*.log'", true},
      {"find . -delete", false},
      {"find . -exec cat {} +", false},
      {"curl -s http://127.0.0.1/", true},
      {"curl -X POST http://127.0.0.1/", false},
      {"curl -o page.html http://127.0.0.1/", false},
      {"wget -qO- http://127.0.0.1/", true},
      {"wget --spider http://127.0.0.1/", true},
      {"wget http://127.0.0.1/", false},
      {"sed -n 1,5p file", true},
      {"sed -i s/a/b/ file", false},
      {"sed -i.bak s/a/b/ file", false},
      {"awk '{print $1}' file", true},
      {"awk '{system(\"id\")}' file", false},
      {"date", true},
      {"date +%s", true},
      {"date -s 2020-01-01", false},
      {"ip addr", true},
      {"ip -br a", true},
      {"ip addr add 10.0.0.1/24 dev eth0", false},
      {"ifconfig eth0", true},
      {"ifconfig eth0 down", false},
      {"mount", true},
      {"mount /dev/sdb1 /mnt", false},
      {"rpm -qa", true},
      {"rpm -i x.rpm", false},
      {";", true},
      {"qm list", true},
      {"qm start 100", false},
      {"zfs list -t snapshot", true},
      {"zfs destroy pool/x", false},
      {"apt list --installed", true},
      {"apt install x", false},
      {"dpkg -l", true},
      {"dpkg -i x.deb", false},
      {"pvesh get /nodes", true},
      {"dnf repolist", true},
      {"uname -a\nuptime", true},
      {"uname -a\nreboot", false},
      // Changed: these run whatever they are told to.
      {"./ls", false},
      {"less /etc/hosts", false},
      {"more /etc/hosts", false},
  };
  check_all(cases);
}

// Lines that read and must stay read-only through the shell's reading as well.
TEST(ReadOnlyCommand, OrdinaryLinesStayReadOnly) {
  const Case cases[] = {
      {"grep -rn foo /etc", true},
      {"sed 's/a/b/g' f", true},
      {"sed -n '/a/,/b/p' f", true},
      {"sed -e 's/a/b/' -e '/x/d' f", true},
      {"sed -E -n 's/(ab)+/\\1/p' f", true},
      {"sed -n '$p' f", true},
      {"sed -n '1~2{p}' f", true},
      {"sed -n '/a/I,+3!{=}' f", true},
      {"sed 's/[0-9]\\{3\\}/N/g' f", true},
      {"sed '/x/a appended text' f", true},
      {"sed 'y/abc/xyz/' f", true},
      {"find /var/log -name '*.gz' -mtime +7", true},
      {"journalctl -u x --since today", true},
      {"curl -sSL https://127.0.0.1/", true},
      {"curl -s -H 'Accept: text/plain' -m 5 --max-time=5 http://127.0.0.1/", true},
      {"wget -qO- --timeout=5 http://127.0.0.1/", true},
      {"docker ps --format '{{.Names}}'", true},
      {"echo \"$HOME\"", true},
      {"echo {a,b} ${HOME}", true},
      {"ps aux | grep nginx | head -n 5", true},
      {"cat /etc/passwd | awk -F: '{print $1}'", true},
      {"awk -v n=3 'NR <= n' f", true},
      {"ss -tulpn", true},
      {"dmesg -T --level=err | tail", true},
      {"ip route get 127.0.0.1", true},
      {"ip -4 addr show dev lo", true},
      {"sort -k2 -t, f | uniq -c", true},
      {"tree -L 2 /etc", true},
      {"rpm -qi bash", true},
      {"cat < /etc/hosts", true},
      {"ls -la # rm -rf /", true},
      {"/usr/bin/ls -l /", true},
      {"/bin/cat /etc/hosts", true},
      {"[ -f /etc/hosts ] && echo yes", true},
      {"journalctl -u x 2>&1 >/dev/null", true},
  };
  check_all(cases);
}

// Every known way around the textual test, each refused by the shell's reading of the line.
TEST(ReadOnlyCommand, RefusesBypasses) {
  const Case cases[] = {
      // Quoting and escaping hide option names from a textual test.
      {"find . -de'l'ete", false},
      {"find . -\"delete\"", false},
      {"find . $'\\x2d'delete", false},
      {"find . \\-delete", false},
      {"find . -{del,}ete", false},
      {"find . -de${x}lete", false},
      {"find . -fprint0 out", false},
      {"find . -okdir rm {} ;", false},
      {"sed -\"i\" s/a/b/ f", false},
      {"sed -ni s/a/b/ f", false},
      {"sed --in-pl s/a/b/ f", false},
      {"sed --i s/a/b/ f", false},
      {"sed -f script.sed f", false},
      {"sed -n '1e id' f", false},
      {"sed 's/a/b/e' f", false},
      {"sed 's/a/b/w out' f", false},
      {"sed -n 'w out' f", false},
      {"sed -e p -e 'W out' f", false},
      {"sed --expression='1e id' f", false},
      {"sed '/x/{e id\n}' f", false},
      {"sed 'k' f", false},
      {"sed 's/a/b' f", false},
      {"sed 's/[/]/x/w out' f", false},
      {"ip addr \"add\" 10.0.0.1/24 dev eth0", false},
      {"ip a a 10.0.0.1/24 dev eth0", false},
      {"ip link s lo down", false},
      {"ip netns exec x rm f", false},
      {"ip -batch f", false},
      {"ip --batch f", false},
      {"ip -b f", false},
      {"date -s2020-01-01", false},
      {"date -us 2020-01-01", false},
      {"date --set=2020-01-01", false},
      // Functions, subshells, reserved words.
      {"ls () ( touch x ); ls", false},
      {"ls () ( touch x )\nls", false},
      {"(rm f)", false},
      {"ls; { rm f; }", false},
      {"if true; then rm f; fi", false},
      {"! ls", false},
      {"time rm f", false},
      // Substitutions inside quotes and expansions.
      {"echo \"$(id)\"", false},
      {"echo ${x:-$(id)}", false},
      {"echo $(( $(id) ))", false},
      {"echo \"`id`\"", false},
      // Assignments and wrappers.
      {"LD_PRELOAD=x ls", false},
      {"PATH=/tmp ls", false},
      {"arr[0]=x ls", false},
      {"env -i ls", false},
      {"xargs rm", false},
      // Redirections.
      {"bash <<EOF", false},
      {"cat <<EOF\nx\nEOF", false},
      {"cat <<< hi", false},
      {"ls >/dev/nullX", false},
      {"ls &>/dev/null", false},
      {"ls >>/dev/null", false},
      {"ls > '/dev/null'", false},
      {"ls 3>/dev/null", false},
      {"cat 0<&3", false},
      {"cat <>f", false},
      // Programs that are not on the list, however called.
      {"git -c core.pager=sh log", false},
      {"git log", false},
      {"tee f", false},
      {"ls | tee f", false},
      {"nice rm f", false},
      {"timeout 5 rm f", false},
      {"nohup ls", false},
      {"sh -c ls", false},
      {"eval ls", false},
      {"command ls", false},
      {". ./x", false},
      {"bin/cat f", false},
      {"/home/u/ls", false},
      {"/usr/bin/../../tmp/ls", false},
      {"~/ls", false},
      {"$x", false},
      // Options that write, run programs or read instructions from a file.
      {"sort -o f x", false},
      {"sort -ro f x", false},
      {"sort --output=f x", false},
      {"sort --out f x", false},
      {"sort --compress-program=sh x", false},
      {"uniq a b", false},
      {"rg --pre sh x", false},
      {"grep --pre=sh x f", false},
      {"tree -o out", false},
      {"tree -aR", false},
      {"yq -i '.a = 1' f", false},
      {"yq --inplace '.a = 1' f", false},
      {"sar -o out 1 1", false},
      {"file -C -m magic", false},
      {"journalctl --vacuum-size=1M", false},
      {"journalctl --rot", false},
      {"journalctl --setup-keys", false},
      {"ss -K dst 127.0.0.2", false},
      {"ss -tK", false},
      {"dmesg -c", false},
      {"dmesg -Tc", false},
      {"dmesg --clear", false},
      {"dmesg --console-off", false},
      {"hostname -F f", false},
      {"hostname -b x", false},
      {"lastlog -C -u x", false},
      {"sensors -s", false},
      {"rpm -q --eval '%(id)'", false},
      {"rpm -qE '%{lua: os.execute(\"id\")}'", false},
      {"rpm -q --define 'x 1' bash", false},
      {"rpm -q '%(id)'", false},
      {"awk '{system (\"id\")}'", false},
      {"awk -f prog.awk f", false},
      {"awk -Wexec=prog.awk f", false},
      {"awk '{print | \"sh\"}' f", false},
      {"awk '{print > \"out\"}' f", false},
      {"awk '@load \"x\"' f", false},
      {"awk '{\"id\" | getline x}' f", false},
      {"curl -sSo f http://127.0.0.1/", false},
      {"curl --output=f http://127.0.0.1/", false},
      {"curl -XPOST http://127.0.0.1/", false},
      {"curl -F a=b http://127.0.0.1/", false},
      {"curl --data-binary @f http://127.0.0.1/", false},
      {"curl --json '{}' http://127.0.0.1/", false},
      {"curl --upload-file f http://127.0.0.1/", false},
      {"curl -K cfg", false},
      {"curl -D headers http://127.0.0.1/", false},
      {"curl -c jar http://127.0.0.1/", false},
      {"curl -w '%{json}' http://127.0.0.1/", false},
      {"wget -qO- -O f http://127.0.0.1/", false},
      {"wget --spider -o log http://127.0.0.1/", false},
      {"wget -qO- --post-data=x http://127.0.0.1/", false},
      {"wget --output-document=f --spider http://127.0.0.1/", false},
      // Expansions where the arguments are judged.
      {"sed \"s/$x/y/\" f", false},
      {"curl $URL", false},
      {"date $((1))", false},
      // Lines the shell cannot read.
      {"ls 'open", false},
      {"ls \"open", false},
      {"ls \\", false},
      {"ls >", false},
      {"echo ${x", false},
      {"ls \xFF", false},
      {std::string_view("ls\0x", 4), false},
      {"echo $'\\x00'", false},
  };
  check_all(cases);
}

// The short cuts of the scan: a line without ">" skips the deletions, a "(" is an opener only after "$", "<"
// or ">", programs without a rule are judged by their first word (the words after them neither split nor
// kept), and Unicode White_Space still ends the first word. Each answer is the one the full scan gives.
TEST(ReadOnlyCommand, ShortCutsKeepTheAnswers) {
  const Case cases[] = {
      {"(ls)", false},
      {"echo (x)", false},
      {"grep -c '(x)' f", true},
      {"echo a>(cat)", false},
      {"echo $((1+2))", false},
      {"ls 2>2>&1/dev/null", false},
      {"cat a 3>/dev/null", false},  // the shell's reading still judges a redirection after skipped words
      {"tail -n 5 f < /etc/hosts", true},
      {"cat -n a b c | wc -l", true},
      {"cat ${HOME} | wc", true},
      {"head -n1 f; cat $HOME", true},
      {"wc -l a#b", true},
      {"cat f | env", true},
      {"cat f | env x", false},
      {"sudo\xC2\xA0ls", false},  // a no-break space ends the word "sudo" for the textual test
      {"ls\xC2\xA0-la", false},   // but not for the shell, which then sees no allowed program
      {"df -h | sort -k2", true},
      {"grep x f | sort -o out", false},
  };
  check_all(cases);
}

}  // namespace

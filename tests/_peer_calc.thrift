
exception NotFound { 1: string key }
struct P { 1: i32 x, 2: string s }
service Calc {
  i32 add(1: i32 a, 2: i32 b),
  P echo(1: P p),
  void nothing(),
  oneway void ping(1: i32 n),
  string find(1: string key) throws (1: NotFound nf),
  list<i32> rev(1: list<i32> xs),
  map<string, i32> counts(1: map<string, i32> m),
  double half(1: double d),
  i64 big(1: i64 v),
  bool neg(1: bool b),
  binary raw(1: binary b),
  i32 last_ping(),
}

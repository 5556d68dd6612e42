// The runner demo page replaces the application when the page's query string mentions "runnerdemo".
export function isRunnerDemo(search: string): boolean {
  return search.includes('runnerdemo');
}

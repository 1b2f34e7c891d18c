// Stands in for a workspace screen whose issue has not landed yet: its title (and the tutorial pill
// of the screens that have one), so the routes, the rail and the frame can be used end to end.
import { TutorialButton } from "../../ui/tutorial/Tutorial";

export function ScreenPlaceholder({ title, tutorial }: { title: string; tutorial?: string }) {
  return (
    <section className="flex flex-1 flex-col gap-3 p-8" data-screen={title}>
      <div className="flex items-center gap-3">
        <h1 className="text-3xl font-bold tracking-tight">{title}</h1>
        {tutorial && <TutorialButton id={tutorial} />}
      </div>
      <p className="text-sm opacity-60">This screen arrives in a later version of Kelvane.</p>
    </section>
  );
}
